#include "pelm/thread_pool.h"

namespace pelm {

ThreadPool::ThreadPool(int n_threads)
    : ThreadPool(n_threads, [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

ThreadPool::ThreadPool(int n_threads, const ThreadFactory& start_thread) {
    workers.reserve(n_threads > 0 ? static_cast<std::size_t>(n_threads) : 0);
    try {
        for (int i = 0; i < n_threads; ++i) workers.push_back(start_thread([this] { worker_loop(); }));
    } catch (...) {
        // The destructor does not run for a half-built pool: the started
        // workers wait on the queue and must be released here.
        shut_down();
        throw;
    }
}

ThreadPool::~ThreadPool() { shut_down(); }

void ThreadPool::shut_down() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        stop = true;
    }
    condition.notify_all();
    for (std::thread& w : workers) {
        if (w.joinable()) w.join();
    }
}

bool ThreadPool::is_worker_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const std::thread& w : workers) {
        if (w.get_id() == self) return true;
    }
    return false;
}

void ThreadPool::worker_loop() {
    for (;;) {
        spin_until([this] { return queued.load(std::memory_order_acquire) > 0; });
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            // A stopped pool keeps working until its queue is empty.
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
            queued.fetch_sub(1, std::memory_order_relaxed);
        }
        task();  // errors are captured by the packaged task, never escape here
    }
}

void ensure_pool(std::unique_ptr<ThreadPool>& slot, int n_threads) {
    if (slot && slot->size() == n_threads) return;
    std::unique_ptr<ThreadPool> fresh = std::make_unique<ThreadPool>(n_threads);
    slot.swap(fresh);  // `fresh` now holds the old pool and shuts it down here
}

}  // namespace pelm
