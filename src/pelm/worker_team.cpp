#include "pelm/worker_team.h"

#include <chrono>

namespace pelm {

namespace {

thread_local bool t_on_helper = false;

constexpr std::chrono::microseconds kSpin{500};

inline std::uint32_t generation_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket >> 32); }
inline std::uint32_t task_of(std::uint64_t ticket) { return static_cast<std::uint32_t>(ticket); }

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

// One step, on the caller's stack. Helpers reach it only through a claimed
// task, and the caller returns only once every task has finished, so it
// outlives every use.
struct WorkerTeam::Step {
    const std::function<void(std::int64_t)>* task;
    std::atomic<std::int64_t> finished{0};
    // The error of the lowest-numbered failing task so far (under `mutex`).
    std::mutex mutex;
    std::int64_t failed = -1;
    std::exception_ptr error;

    void record(std::int64_t i, std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed < 0 || i < failed) {
            failed = i;
            error = std::move(e);
        }
    }
};

WorkerTeam::WorkerTeam(int helpers) {
    threads_.reserve(static_cast<std::size_t>(helpers));
    try {
        for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { helper_loop(i); });
    } catch (...) {
        shut_down();
        throw;
    }
}

WorkerTeam::~WorkerTeam() { shut_down(); }

void WorkerTeam::shut_down() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true, std::memory_order_seq_cst);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

bool WorkerTeam::on_helper_thread() { return t_on_helper; }

// A task is claimed by advancing the ticket from (gen, i) to (gen, i + 1)
// while gen is the open generation and i is below its count: the step then
// cannot end before that task has finished. A step's count is written before
// its generation opens and the next step's only after it closes, so a count
// read with a stale ticket fails the claim.
void WorkerTeam::take_tasks(std::uint32_t gen) {
    if ((gen & 1U) == 0) return;  // even generations: no step open
    std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
    std::int64_t ran = 0;
    Step* step = nullptr;
    for (;;) {
        if (generation_of(ticket) != gen) break;
        const std::int64_t count = count_.load(std::memory_order_acquire);
        if (static_cast<std::int64_t>(task_of(ticket)) >= count) break;
        if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            continue;
        }
        step = step_.load(std::memory_order_acquire);
        const std::int64_t i = static_cast<std::int64_t>(task_of(ticket));
        try {
            (*step->task)(i);
        } catch (...) {
            step->record(i, std::current_exception());
        }
        ++ran;
        ticket = ticket_.load(std::memory_order_acquire);
    }
    if (ran == 0) return;
    // The last task's runner wakes the caller if it sleeps; nothing of the
    // step is touched once the count is reached.
    const std::int64_t count = count_.load(std::memory_order_relaxed);
    if (step->finished.fetch_add(ran, std::memory_order_acq_rel) + ran == count) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
    }
}

void WorkerTeam::helper_loop(int index) {
    t_on_helper = true;
    std::uint32_t seen = 0;
    for (;;) {
        // Wait for a generation past the one last seen: spin, then sleep.
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
        for (int spins = 0; generation_of(ticket) == seen; ++spins) {
            if (stop_.load(std::memory_order_relaxed)) return;
            if ((spins & 255) == 255 && std::chrono::steady_clock::now() - start > kSpin) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                wake_.wait(lock, [&] {
                    return stop_.load(std::memory_order_seq_cst) ||
                           generation_of(ticket_.load(std::memory_order_seq_cst)) != seen;
                });
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
                if (stop_.load(std::memory_order_relaxed)) return;
            } else {
                relax();
            }
            ticket = ticket_.load(std::memory_order_acquire);
        }
        seen = generation_of(ticket);
        if (index < max_helpers_.load(std::memory_order_acquire)) take_tasks(seen);
    }
}

bool WorkerTeam::run(std::int64_t count, const std::function<void(std::int64_t)>& task, int max_helpers) {
    if (count <= 0) return true;
    if (count >= (std::int64_t{1} << 31)) return false;
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    Step step;
    step.task = &task;
    step_.store(&step, std::memory_order_release);
    count_.store(count, std::memory_order_release);
    max_helpers_.store(max_helpers, std::memory_order_release);
    // Open the step: an odd generation with task 0 next.
    const std::uint32_t gen = generation_of(ticket_.load(std::memory_order_relaxed)) + 1;
    ticket_.store(static_cast<std::uint64_t>(gen) << 32, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
    take_tasks(gen);
    const auto all_finished = [&] { return step.finished.load(std::memory_order_acquire) == count; };
    const auto start = std::chrono::steady_clock::now();
    for (int spins = 0; !all_finished(); ++spins) {
        if ((spins & 255) == 255 && std::chrono::steady_clock::now() - start > kSpin) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, all_finished);
            break;
        }
        relax();
    }
    // Close it: every task has run, so no claim can succeed any more.
    ticket_.store(static_cast<std::uint64_t>(gen + 1) << 32, std::memory_order_release);
    busy_.store(false, std::memory_order_release);
    if (step.error) std::rethrow_exception(step.error);
    return true;
}

}  // namespace pelm
