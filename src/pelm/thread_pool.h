#pragma once
// A fixed set of worker threads over one FIFO task queue. Results and errors
// travel back through futures; owners wait for every future before they use or
// release the data their tasks refer to.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelm {

// How long a thread polls for work (a worker for a new task, a parallel step
// for its last task to finish) before it sleeps. Waking a sleeping thread can
// take far longer than a tree level's work on a virtual machine, so threads
// that are about to be needed again stay awake for a moment, as OpenMP
// runtimes do.
inline constexpr std::chrono::microseconds kSpinBeforeSleep{500};

// Polls `done` until it holds (true) or `limit` has passed (false).
template <typename Done>
bool spin_until(const Done& done, std::chrono::microseconds limit = kSpinBeforeSleep) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((i & 63) == 0 && std::chrono::steady_clock::now() - start > limit) return done();
    }
}

class ThreadPool {
public:
    // Starts one thread running `body`. Replaceable so that tests can make
    // thread creation fail.
    using ThreadFactory = std::function<std::thread(std::function<void()> body)>;

    // Starts n_threads workers. When starting one fails, the workers already
    // started are stopped and joined before the error propagates.
    explicit ThreadPool(int n_threads);
    ThreadPool(int n_threads, const ThreadFactory& start_thread);
    ~ThreadPool();  // drains the queue, then joins every worker

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    int size() const { return static_cast<int>(workers.size()); }

    // Whether the calling thread is one of this pool's workers.
    bool is_worker_thread() const;

    template <typename F, typename... Args>
    auto submit(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
        using R = std::invoke_result_t<F, Args...>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        std::future<R> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (stop) throw std::runtime_error("ThreadPool is stopped");
            tasks.emplace_back([task]() { (*task)(); });
            queued.fetch_add(1, std::memory_order_release);
        }
        condition.notify_one();
        return result;
    }

private:
    void worker_loop();
    void shut_down();  // stops taking tasks once the queue is empty, joins workers

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex queue_mutex;
    std::condition_variable condition;
    bool stop = false;
    // Tasks in the queue, for workers polling before they sleep.
    std::atomic<std::size_t> queued{0};
};

// Keeps `slot` holding a pool of exactly n_threads workers: builds a new one
// when the slot is empty or its pool has another size; the old pool is shut
// down after the new one is stored. Callers only ask for n_threads >= 2.
void ensure_pool(std::unique_ptr<ThreadPool>& slot, int n_threads);

}  // namespace pelm
