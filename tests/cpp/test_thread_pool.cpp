/*
 * Checks that a pool runs submitted tasks, hands results and exceptions back through futures, and
 * finishes its queue before its destructor returns. A pool can be built directly, through a slot
 * that ensure_pool refills when the worker count changes, or with a factory that supplies the
 * threads, which lets a test make thread creation fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "pelm/thread_pool.h"

namespace {

TEST(ThreadPool, RunsTasksAndReturnsResults) {
    pelm::ThreadPool pool(3);
    std::vector<std::future<int>> futures;
    // Results are matched by the order of submission, whichever worker finishes first.
    for (int i = 0; i < 20; ++i) futures.push_back(pool.submit([](int x) { return x * x; }, i));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i].get(), i * i);
}

TEST(ThreadPool, DestructionDrainsQueuedTasks) {
    // Declared outside the block so that it outlives the pool whose tasks increment it.
    std::atomic<int> done{0};
    {
        pelm::ThreadPool pool(2);
        for (int i = 0; i < 50; ++i)
            pool.submit([&done] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(ThreadPool, ThrowingTaskLeavesPoolUsable) {
    pelm::ThreadPool pool(2);
    auto bad = pool.submit([]() -> int { throw std::invalid_argument("boom"); });
    auto good = pool.submit([] { return 7; });
    // The exception is kept in the future and thrown again by get, not on the worker.
    EXPECT_THROW(bad.get(), std::invalid_argument);
    EXPECT_EQ(good.get(), 7);
    EXPECT_EQ(pool.submit([] { return 8; }).get(), 8);
}

TEST(ThreadPool, EnsurePoolRebuildsOnlyOnCountChange) {
    std::unique_ptr<pelm::ThreadPool> slot;
    pelm::ensure_pool(slot, 4);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->size(), 4);
    pelm::ensure_pool(slot, 2);  // the 4-worker pool is joined here
    pelm::ThreadPool* two = slot.get();
    EXPECT_EQ(two->size(), 2);
    pelm::ensure_pool(slot, 2);
    // An unchanged address shows that asking for the same count kept the existing pool.
    EXPECT_EQ(slot.get(), two);
    EXPECT_EQ(slot->submit([] { return 1; }).get(), 1);
}

TEST(ThreadPool, FailedThreadStartJoinsStartedWorkersAndPropagates) {
    // The third thread cannot be created: the two started workers must be
    // released and joined (a hang here is the fault), and the error reaches
    // the caller unchanged.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    const pelm::ThreadPool::ThreadFactory factory = [&](std::function<void()> body) {
        // Two threads exist by the third call, so that call throws.
        if (started.load() == 2) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread creation refused");
        }
        ++started;
        return std::thread([body = std::move(body), &finished] {
            body();
            // Counted after the worker body returns, so 2 proves that both workers left their
            // loop.
            ++finished;
        });
    };
    EXPECT_THROW(pelm::ThreadPool(4, factory), std::system_error);
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(finished.load(), 2);
}

}  // namespace
