#pragma once
// The engine's worker threads: one team of helpers for the whole process
// (worker_team.h), shared by every parallel step (noise estimate, reduction,
// expander fitting, tree growing, prediction).
// Its size is a process-wide setting: all cores unless set; 1 runs every step
// on the calling thread. A parallel step splits its work into numbered tasks
// that each write only their own outputs, and the caller assembles the outputs
// in task order, so no result depends on the thread count or on scheduling.

#include <climits>
#include <cstdint>
#include <functional>

namespace pelm {

// Cores this process may run on (its CPU affinity), at least 1.
int default_num_threads();

// Threads a parallel step may use, the calling thread included.
int get_num_threads();

// n >= 1 uses n threads; 0 restores the default (all cores). Negative values
// throw std::invalid_argument. Steps already running keep the threads they
// started with; the team is resized when the next step starts.
void set_num_threads(int n);

// Runs task(i) exactly once for every i in [0, count) and returns when all have
// finished. The tasks run on the calling thread alone, in order, when at most
// one thread is allowed (get_num_threads(), max_threads and count all bound the
// number of threads), when the caller is itself one of the team's helpers (a
// nested step), or when the team is running another caller's step. Otherwise
// the calling thread and up to that many - 1 helpers take tasks in increasing
// order until none are left.
//
// Errors: every task runs, then the error of the lowest-numbered failing task
// is rethrown, whatever the number of threads.
void parallel_for(std::int64_t count, const std::function<void(std::int64_t)>& task,
                  int max_threads = INT_MAX);

// The usual min_parallel of parallel_ranges: element-wise loops over fewer
// elements are cheaper on the calling thread than handed out.
inline constexpr std::int64_t kParallelElements = 16384;

// Runs fn(begin, end) over [0, n) in one contiguous run per thread (a run
// per task, so writes to neighbouring elements stay with one thread except
// at run boundaries); on the calling thread alone when n < min_parallel.
// For element-wise loops whose elements are independent.
void parallel_ranges(std::int64_t n, std::int64_t min_parallel,
                     const std::function<void(std::int64_t, std::int64_t)>& fn);

}  // namespace pelm
