#pragma once
// The helpers of parallel_for: a fixed team of threads that wait for the next
// parallel step and take its tasks, with no allocation, queue or lock per
// step. A step is published by bumping a generation that shares one atomic
// word with the step's next task number, so a helper claims a task only while
// that step is still the current one; a helper that wakes late finds the
// generation moved on and touches nothing of the finished step.
//
// Helpers spin briefly before they sleep, so the many short steps of a tree
// build find them awake.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelm {

class WorkerTeam {
public:
    // Starts `helpers` threads (>= 1).
    explicit WorkerTeam(int helpers);
    // Stops and joins the helpers; no step may be running.
    ~WorkerTeam();
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    int helpers() const { return static_cast<int>(threads_.size()); }

    // Runs task(i) for every i in [0, count) on the calling thread and at
    // most `max_helpers` helpers; returns when all have run. Errors: every
    // task runs, the lowest-numbered task's error is rethrown. False (and
    // nothing run) when the team is busy with another caller's step.
    bool run(std::int64_t count, const std::function<void(std::int64_t)>& task, int max_helpers);

    // Whether the calling thread is one of some team's helpers.
    static bool on_helper_thread();

private:
    struct Step;
    void helper_loop(int index);
    // Claims and runs the current step's tasks while the generation is `gen`.
    void take_tasks(std::uint32_t gen);
    void shut_down();

    std::vector<std::thread> threads_;
    // High 32 bits: the generation, odd while a step is open; low 32 bits:
    // the next task number to claim.
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<Step*> step_{nullptr};
    std::atomic<std::int64_t> count_{0};
    std::atomic<int> max_helpers_{0};
    std::atomic<bool> busy_{false};
    std::atomic<int> sleepers_{0};
    std::mutex mutex_;
    std::condition_variable wake_;  // a new step, or stop
    std::condition_variable done_;  // a step's last task finished
    std::atomic<bool> stop_{false};
};

}  // namespace pelm
