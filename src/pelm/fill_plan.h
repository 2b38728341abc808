#pragma once
// How a batch of nodes' histograms is cut into tasks for the engine's
// threads. The (node, feature) cells are laid out node after node and cut
// into `threads` runs of about equal cells, at feature boundaries: a run is
// one task, so the threads finish together, and only the nodes a cut falls
// into are read in two blocks (a block re-reads its node's rows, so every
// extra block costs row overhead). Every slot is still filled by one task in
// its node's row order, so the cut never changes a sum.

#include <cstddef>
#include <functional>
#include <vector>

namespace pelm {

// One piece of work: features [k_begin, k_end) of one node; the piece that
// holds the node's first feature also sums the node's totals.
struct FillTask {
    std::size_t node;
    std::size_t k_begin;
    std::size_t k_end;
};

struct FillPlan {
    std::vector<FillTask> pieces;
    std::vector<std::size_t> task_begin;  // task t: pieces [task_begin[t], task_begin[t + 1])
};

// The plan for nodes of `rows[j]` rows each, `features` features apiece.
FillPlan plan_fill_tasks(const std::vector<std::size_t>& rows, std::size_t features, std::size_t threads);

// The plan for `rows` on `threads` threads, each piece handed to
// fill(piece) by the task that owns it.
void run_fill_plan(const std::vector<std::size_t>& rows, std::size_t features, std::size_t threads,
                   const std::function<void(const FillTask&)>& fill);

}  // namespace pelm
