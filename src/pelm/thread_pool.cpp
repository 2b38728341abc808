#include "pelm/thread_pool.h"

namespace pelm {

ThreadPool::ThreadPool(int n_threads) {
    workers.reserve(n_threads > 0 ? static_cast<std::size_t>(n_threads) : 0);
    for (int i = 0; i < n_threads; ++i) workers.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        stop = true;
    }
    condition.notify_all();
    for (std::thread& w : workers) w.join();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            // A stopped pool keeps working until its queue is empty.
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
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
