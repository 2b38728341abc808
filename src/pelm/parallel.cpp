#include "pelm/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "pelm/worker_team.h"

namespace pelm {

namespace {

// The process-wide setting and the team. The team has (threads - 1) helpers:
// the thread that starts a parallel step is always one of its threads.
struct EngineThreads {
    std::mutex mutex;
    int requested = 0;  // 0: all cores
    std::shared_ptr<WorkerTeam> pool;
};

EngineThreads g_state;

EngineThreads& state() { return g_state; }

#if defined(__linux__)
// A forked child has none of the parent's worker threads, and the parent's
// locks may have been held by one of them: the child starts afresh (the old
// pool is abandoned, never joined).
void reset_after_fork() {
    EngineThreads& s = state();
    new (&s.mutex) std::mutex();
    new (&s.pool) std::shared_ptr<WorkerTeam>();
}

const bool g_fork_handler_registered = [] {
    pthread_atfork(nullptr, nullptr, reset_after_fork);
    return true;
}();
#endif

int effective_threads(const EngineThreads& s) { return s.requested > 0 ? s.requested : default_num_threads(); }

std::shared_ptr<WorkerTeam> pool_for(int threads) {
    EngineThreads& s = state();
    std::shared_ptr<WorkerTeam> retired;  // released after the lock, outside it
    std::lock_guard<std::mutex> lock(s.mutex);
    const int wanted = effective_threads(s) - 1;
    if (wanted < 1 || threads < 2) return nullptr;
    if (!s.pool || s.pool->helpers() != wanted) {
        retired = std::move(s.pool);
        s.pool = std::make_shared<WorkerTeam>(wanted);
    }
    return s.pool;
}

// Every task runs, as on several threads; the first error is the
// lowest-numbered one.
void run_serially(std::int64_t count, const std::function<void(std::int64_t)>& task) {
    std::exception_ptr first_error;
    for (std::int64_t i = 0; i < count; ++i) {
        try {
            task(i);
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    }
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace

int default_num_threads() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

int get_num_threads() {
    EngineThreads& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return effective_threads(s);
}

void set_num_threads(int n) {
    if (n < 0) throw std::invalid_argument("num_threads must be >= 0 (0 = all cores), got " + std::to_string(n));
    EngineThreads& s = state();
    std::shared_ptr<WorkerTeam> retired;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.requested = n;
    // A single thread needs no workers; steps still running keep theirs.
    if (effective_threads(s) <= 1) retired = std::move(s.pool);
}

void parallel_for(std::int64_t count, const std::function<void(std::int64_t)>& task, int max_threads) {
    if (count <= 0) return;
    const std::int64_t limit = std::min<std::int64_t>({count, static_cast<std::int64_t>(get_num_threads()),
                                                       static_cast<std::int64_t>(max_threads)});
    if (limit <= 1) {
        run_serially(count, task);
        return;
    }
    std::shared_ptr<WorkerTeam> pool;
    try {
        pool = pool_for(static_cast<int>(limit));
    } catch (const std::system_error&) {
        // No threads to be had: the work still gets done, on this thread.
    }
    // A task that starts a step of its own runs it on its own thread, and so
    // does a step that finds the team busy with another caller's step.
    const int helpers = pool ? static_cast<int>(std::min<std::int64_t>(limit - 1, pool->helpers())) : 0;
    if (!pool || WorkerTeam::on_helper_thread() || !pool->run(count, task, helpers)) run_serially(count, task);
}

void parallel_ranges(std::int64_t n, std::int64_t min_parallel,
                     const std::function<void(std::int64_t, std::int64_t)>& fn) {
    if (n <= 0) return;
    const std::int64_t threads = n < min_parallel ? 1 : std::max(get_num_threads(), 1);
    const std::int64_t per_run = (n + threads - 1) / threads;
    const std::int64_t runs = (n + per_run - 1) / per_run;
    parallel_for(runs, [&](std::int64_t j) { fn(j * per_run, std::min(n, (j + 1) * per_run)); });
}

}  // namespace pelm
