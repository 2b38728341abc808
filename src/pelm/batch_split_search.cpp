#include "pelm/batch_split_search.h"

#include <algorithm>

#include "pelm/parallel.h"

namespace pelm {

namespace {

// Histogram memory one batch may hold.
constexpr std::size_t kBatchHistogramBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxBatchNodes = 64;

// One task: features [k_begin, k_end) of one node; the task that holds the
// node's first feature also sums the node's totals.
struct FillTask {
    std::size_t node;
    std::size_t k_begin;
    std::size_t k_end;
    std::size_t cells;
};

std::vector<FillTask> plan_tasks(const std::vector<NodeSearch>& nodes, std::size_t features, std::size_t threads) {
    std::vector<FillTask> tasks;
    std::size_t cells = 0;
    for (const NodeSearch& n : nodes) cells += n.rows.count * features;
    const std::size_t target = std::max<std::size_t>(1, (cells + threads - 1) / threads);
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        const std::size_t node_cells = nodes[j].rows.count * features;
        const std::size_t blocks =
            threads <= 1 ? 1 : std::clamp<std::size_t>((node_cells + target - 1) / target, 1, features);
        const std::size_t per_block = (features + blocks - 1) / blocks;
        for (std::size_t k0 = 0; k0 < features; k0 += per_block) {
            const std::size_t k1 = std::min(features, k0 + per_block);
            tasks.push_back(FillTask{j, k0, k1, nodes[j].rows.count * (k1 - k0)});
        }
    }
    // Larger tasks first, so that the last ones to start are short.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const FillTask& a, const FillTask& b) { return a.cells > b.cells; });
    return tasks;
}

template <typename Bin>
void run_batch(std::vector<NodeSearch>& nodes, const BinCodes& codes, const std::vector<std::int32_t>& features,
               const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf, SplitStrategy strategy,
               std::vector<Bin>& hist, std::vector<Bin>& totals) {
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
    const std::vector<FillTask> tasks = plan_tasks(nodes, c, threads);
    Bin* h = hist.data();
    parallel_for(
        static_cast<std::int64_t>(tasks.size()),
        [&](std::int64_t i) {
            const FillTask& t = tasks[static_cast<std::size_t>(i)];
            fill_node_histograms(nodes[t.node].rows, codes, edges, t.k_begin, t.k_end, h + t.node * per_node,
                                 t.k_begin == 0 ? &totals[t.node] : nullptr);
        },
        static_cast<int>(threads));
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        nodes[j].result = pick_continuous_split(h + j * per_node, totals[j], nodes[j].rows.count, features, edges,
                                                min_samples_leaf, strategy, nodes[j].seed);
    }
}

}  // namespace

std::size_t BatchSplitSearch::max_nodes(std::size_t features) {
    const std::size_t per_node = std::max<std::size_t>(features, 1) * kHistStride * sizeof(WeightedHistBin);
    return std::clamp<std::size_t>(kBatchHistogramBytes / per_node, 1, kMaxBatchNodes);
}

void BatchSplitSearch::run(std::vector<NodeSearch>& nodes, const BinCodes& codes,
                           const std::vector<std::int32_t>& features, const std::vector<std::vector<double>>& edges,
                           std::int32_t min_samples_leaf, SplitStrategy strategy) {
    if (nodes.empty()) return;
    if (nodes.front().rows.w == nullptr) {
        run_batch(nodes, codes, features, edges, min_samples_leaf, strategy, hist_, totals_);
    } else {
        run_batch(nodes, codes, features, edges, min_samples_leaf, strategy, weighted_hist_, weighted_totals_);
    }
}

}  // namespace pelm
