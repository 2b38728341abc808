// The engine-wide pool: every task runs once whatever the thread count, errors
// come from the lowest-numbered failing task, nested steps and concurrent
// callers finish, and the setting resizes the pool under running steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pelm/parallel.h"

namespace {

// Puts the pool back on its default count when a test ends, also when a failed ASSERT returns
// early, so a count set in one test cannot reach the next.
struct RestoreThreads {
    ~RestoreThreads() { pelm::set_num_threads(0); }
};

TEST(EnginePool, SettingAndDefault) {
    RestoreThreads restore;
    EXPECT_GE(pelm::default_num_threads(), 1);
    EXPECT_EQ(pelm::get_num_threads(), pelm::default_num_threads());
    pelm::set_num_threads(3);
    EXPECT_EQ(pelm::get_num_threads(), 3);
    pelm::set_num_threads(1);
    EXPECT_EQ(pelm::get_num_threads(), 1);
    EXPECT_THROW(pelm::set_num_threads(-1), std::invalid_argument);
    EXPECT_EQ(pelm::get_num_threads(), 1);  // a rejected value changes nothing
    pelm::set_num_threads(0);
    EXPECT_EQ(pelm::get_num_threads(), pelm::default_num_threads());
}

TEST(EnginePool, EveryTaskRunsOnceOnAnyThreadCount) {
    RestoreThreads restore;
    for (int threads : {1, 2, 4, 7}) {
        pelm::set_num_threads(threads);
        for (int cap : {1, 3, 64}) {
            // The counters are atomic because tasks on different threads bump them, and they start
            // at zero, so exactly 1 afterwards means run once: neither skipped nor repeated.
            std::vector<std::atomic<int>> runs(1000);
            std::set<std::thread::id> seen;
            std::mutex seen_mutex;
            pelm::parallel_for(
                1000,
                [&](std::int64_t i) {
                    runs[static_cast<std::size_t>(i)].fetch_add(1);
                    // std::set is not safe for concurrent inserts, so the ids go in under a lock.
                    std::lock_guard<std::mutex> lock(seen_mutex);
                    seen.insert(std::this_thread::get_id());
                },
                cap);
            for (const std::atomic<int>& r : runs) ASSERT_EQ(r.load(), 1);
            // Never more threads than allowed; one means the caller's own.
            EXPECT_LE(static_cast<int>(seen.size()), std::min(threads, cap)) << threads << " " << cap;
            if (threads == 1 || cap == 1) {
                EXPECT_EQ(*seen.begin(), std::this_thread::get_id());
            }
        }
    }
    pelm::parallel_for(0, [](std::int64_t) { FAIL() << "no task to run"; });
}

TEST(EnginePool, RangesCoverEveryElementOnceInContiguousRuns) {
    RestoreThreads restore;
    for (int threads : {1, 2, 3, 4}) {
        pelm::set_num_threads(threads);
        // The lengths sit around the minimum of 100. With two threads, 99 stays one run while 100
        // must become two, so the minimum is the length at which splitting starts, not the
        // shortest run allowed.
        for (const std::int64_t n : {1, 5, 99, 100, 1001}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
            std::atomic<int> runs{0};
            pelm::parallel_ranges(n, 100, [&](std::int64_t b, std::int64_t e) {
                // An empty run would leave the hit counts right, so it has to be ruled out here.
                ASSERT_LT(b, e);
                runs.fetch_add(1);
                for (std::int64_t i = b; i < e; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
            });
            for (const std::atomic<int>& h : hits) ASSERT_EQ(h.load(), 1) << threads << " threads, n " << n;
            // Below the minimum one run; otherwise at most one per thread.
            EXPECT_EQ(runs.load() == 1, n < 100 || threads == 1) << threads << " threads, n " << n;
            EXPECT_LE(runs.load(), threads);
        }
    }
    pelm::parallel_ranges(0, 1, [](std::int64_t, std::int64_t) { FAIL() << "nothing to run"; });
}

TEST(EnginePool, LowestFailingTaskWinsAfterEveryTaskRan) {
    RestoreThreads restore;
    for (int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        std::atomic<int> ran{0};
        try {
            pelm::parallel_for(40, [&ran](std::int64_t i) {
                ++ran;
                if (i == 31) throw std::logic_error("task 31");
                // The sleep lets task 31 fail first in time when several threads run. Reporting
                // the first error to arrive would then give the logic_error, which the handler
                // below does not catch.
                if (i == 5) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    throw std::runtime_error("task 5");
                }
            });
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "task 5");
        }
        // Tasks after a failing one still run, also on a single thread, where 5 fails long before
        // 39 starts.
        EXPECT_EQ(ran.load(), 40) << threads;
        // The pool stays usable.
        std::atomic<int> after{0};
        pelm::parallel_for(10, [&after](std::int64_t) { ++after; });
        EXPECT_EQ(after.load(), 10);
    }
}

TEST(EnginePool, NestedStepsAndConcurrentCallersFinish) {
    RestoreThreads restore;
    pelm::set_num_threads(3);
    // Steps started inside tasks (on workers or on the caller) complete.
    std::atomic<long> inner{0};
    // Eight outer tasks can occupy all three threads at once. An inner step that waited for a free
    // worker would then never return.
    pelm::parallel_for(8, [&inner](std::int64_t) {
        pelm::parallel_for(50, [&inner](std::int64_t j) { inner += j; });
    });
    EXPECT_EQ(inner.load(), 8L * (49 * 50 / 2));

    // Several callers at once, while another thread keeps resizing the pool.
    std::atomic<bool> stop{false};
    std::thread resizer([&stop] {
        // Cycles through 1, 2, 3, 4 and never passes 0, which would select the default.
        int k = 0;
        while (!stop.load()) pelm::set_num_threads(1 + (k++ % 4));
    });
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&wrong, c] {
            for (int rep = 0; rep < 200; ++rep) {
                std::vector<long> out(97, 0);
                // Each task writes its own slot, so no lock is needed; the check below relies on
                // parallel_for returning only after the last write.
                pelm::parallel_for(97, [&out, c](std::int64_t i) { out[static_cast<std::size_t>(i)] = i * (c + 1); });
                for (std::size_t i = 0; i < out.size(); ++i)
                    if (out[i] != static_cast<long>(i) * (c + 1)) ++wrong;
            }
        });
    }
    // The callers are joined before stop is set, so resizing goes on for as long as a caller is
    // working. The resizer must also be joined before stop leaves scope.
    for (std::thread& t : callers) t.join();
    stop = true;
    resizer.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
