#include "pelm/batch_split_search.h"

#include <algorithm>

#include "pelm/parallel.h"

namespace pelm {

namespace {

// Histogram memory one batch may hold.
constexpr std::size_t kBatchHistogramBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxBatchNodes = 64;

// One piece of work: features [k_begin, k_end) of one node; the piece that
// holds the node's first feature also sums the node's totals.
struct FillTask {
    std::size_t node;
    std::size_t k_begin;
    std::size_t k_end;
};

// The batch's work as one piece list per thread. The (node, feature) cells
// are laid out node after node and cut into `threads` runs of about equal
// cells, at feature boundaries: a run is one task, so the threads finish
// together, and only the nodes a cut falls into are read in two blocks (a
// block re-reads its node's rows, so every extra block costs row overhead).
struct FillPlan {
    std::vector<FillTask> pieces;
    std::vector<std::size_t> task_begin;  // task t: pieces [task_begin[t], task_begin[t + 1])
};

FillPlan plan_tasks(const std::vector<NodeSearch>& nodes, std::size_t features, std::size_t threads) {
    FillPlan plan;
    std::size_t cells = 0;
    for (const NodeSearch& n : nodes) cells += n.rows.count * features;
    const std::size_t tasks = std::max<std::size_t>(threads, 1);
    plan.task_begin.push_back(0);
    std::size_t done = 0;  // cells laid out so far
    std::size_t task = 0;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        const std::size_t rows = nodes[j].rows.count;
        std::size_t k0 = 0;
        while (k0 < features) {
            // This task ends at cell (task + 1) * cells / tasks: take the
            // node's features up to the nearest feature boundary to it.
            std::size_t k1 = features;
            if (task + 1 < tasks && rows > 0) {
                const std::size_t end = (task + 1) * cells / tasks;
                const std::size_t room = end > done ? end - done : 0;
                k1 = std::min(features, k0 + (room + rows / 2) / rows);
            }
            if (k1 > k0) {
                plan.pieces.push_back(FillTask{j, k0, k1});
                done += rows * (k1 - k0);
            }
            if (k1 < features || (task + 1 < tasks && done >= (task + 1) * cells / tasks)) {
                plan.task_begin.push_back(plan.pieces.size());
                ++task;
            }
            k0 = k1;
        }
    }
    if (plan.task_begin.back() != plan.pieces.size()) plan.task_begin.push_back(plan.pieces.size());
    return plan;
}

template <typename Bin>
void run_batch(std::vector<NodeSearch>& nodes, const BinCodes& codes, const std::vector<std::int32_t>& features,
               const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf, SplitStrategy strategy,
               const std::int8_t* directions, std::vector<Bin>& hist, std::vector<Bin>& totals) {
    const std::size_t c = features.size();
    if (c == 0) {
        for (NodeSearch& n : nodes) n.result = SplitCandidate{};
        return;
    }
    const std::size_t per_node = c * kHistStride;
    if (hist.size() < nodes.size() * per_node) hist.resize(nodes.size() * per_node);
    totals.assign(nodes.size(), Bin{});

    std::size_t cells = 0;
    for (const NodeSearch& n : nodes) cells += n.rows.count * c;
    const std::size_t threads =
        cells >= kParallelHistogramCells ? static_cast<std::size_t>(std::max(get_num_threads(), 1)) : 1;
    const FillPlan plan = plan_tasks(nodes, c, threads);
    Bin* h = hist.data();
    parallel_for(
        static_cast<std::int64_t>(plan.task_begin.size() - 1),
        [&](std::int64_t i) {
            const std::size_t task = static_cast<std::size_t>(i);
            for (std::size_t p = plan.task_begin[task]; p < plan.task_begin[task + 1]; ++p) {
                const FillTask& t = plan.pieces[p];
                fill_node_histograms(nodes[t.node].rows, codes, edges, t.k_begin, t.k_end, h + t.node * per_node,
                                     t.k_begin == 0 ? &totals[t.node] : nullptr);
            }
        },
        static_cast<int>(threads));
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        nodes[j].result = pick_continuous_split(h + j * per_node, totals[j], nodes[j].rows.count, features, edges,
                                                min_samples_leaf, strategy, nodes[j].seed,
                                                SplitLimits{directions, nodes[j].allowed});
    }
}

}  // namespace

std::size_t BatchSplitSearch::max_nodes(std::size_t features) {
    const std::size_t per_node = std::max<std::size_t>(features, 1) * kHistStride * sizeof(WeightedHistBin);
    return std::clamp<std::size_t>(kBatchHistogramBytes / per_node, 1, kMaxBatchNodes);
}

void BatchSplitSearch::run(std::vector<NodeSearch>& nodes, const BinCodes& codes,
                           const std::vector<std::int32_t>& features, const std::vector<std::vector<double>>& edges,
                           std::int32_t min_samples_leaf, SplitStrategy strategy,
                           const std::int8_t* directions) {
    if (nodes.empty()) return;
    if (nodes.front().rows.w == nullptr) {
        run_batch(nodes, codes, features, edges, min_samples_leaf, strategy, directions, hist_, totals_);
    } else {
        run_batch(nodes, codes, features, edges, min_samples_leaf, strategy, directions, weighted_hist_,
                  weighted_totals_);
    }
}

}  // namespace pelm
