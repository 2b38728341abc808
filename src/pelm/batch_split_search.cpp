/*
 * Searches the best continuous splits of a batch of tree nodes in two phases: histograms are
 * filled by planned tasks, then each node's split is picked serially from its own slice. The
 * buffers are members that live across calls, so one object must not run two batches at once.
 * Callers size a batch with max_nodes before calling run.
 */
#include "pelm/batch_split_search.h"

#include <algorithm>

#include "pelm/fill_plan.h"
#include "pelm/parallel.h"

namespace pelm {

namespace {

// Histogram memory one batch may hold.
constexpr std::size_t kBatchHistogramBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxBatchNodes = 64;

template <typename Bin>
void run_batch(std::vector<NodeSearch>& nodes, const BinCodes& codes, const std::vector<std::int32_t>& features,
               const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf, SplitStrategy strategy,
               const std::int8_t* directions, std::vector<Bin>& hist, std::vector<Bin>& totals) {
    const std::size_t c = features.size();
    // Without features there is nothing to fill, but results are still reset so that none survives
    // from an earlier search.
    if (c == 0) {
        for (NodeSearch& n : nodes) n.result = SplitCandidate{};
        return;
    }
    const std::size_t per_node = c * kHistStride;
    // The buffer only grows and is not cleared here; node j owns the per_node bins from j *
    // per_node.
    if (hist.size() < nodes.size() * per_node) hist.resize(nodes.size() * per_node);
    totals.assign(nodes.size(), Bin{});

    std::size_t cells = 0;
    for (const NodeSearch& n : nodes) cells += n.rows.count * c;
    // For example, 8 nodes of 2048 rows with 16 features make 262144 cells, just enough for
    // threads.
    const std::size_t threads =
        cells >= kParallelHistogramCells ? static_cast<std::size_t>(std::max(get_num_threads(), 1)) : 1;
    std::vector<std::size_t> counts(nodes.size());
    for (std::size_t j = 0; j < nodes.size(); ++j) counts[j] = nodes[j].rows.count;
    Bin* h = hist.data();
    run_fill_plan(counts, c, threads, [&](const FillTask& t) {
        // A node's features may be divided among tasks, so only the one holding feature 0 gets the
        // totals; otherwise rows would be counted repeatedly and writers would collide.
        fill_node_histograms(nodes[t.node].rows, codes, edges, t.k_begin, t.k_end, h + t.node * per_node,
                             t.k_begin == 0 ? &totals[t.node] : nullptr);
    });
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        nodes[j].result = pick_continuous_split(h + j * per_node, totals[j], nodes[j].rows.count, features, edges,
                                                min_samples_leaf, strategy, nodes[j].seed,
                                                SplitLimits{directions, nodes[j].allowed});
    }
}

}  // namespace

std::size_t BatchSplitSearch::max_nodes(std::size_t features) {
    const std::size_t per_node = std::max<std::size_t>(features, 1) * kHistStride * sizeof(WeightedHistBin);
    // At 1 MiB per node this gives 16; above 16 MiB the quotient is 0 and the clamp still admits
    // one node.
    return std::clamp<std::size_t>(kBatchHistogramBytes / per_node, 1, kMaxBatchNodes);
}

void BatchSplitSearch::run(std::vector<NodeSearch>& nodes, const BinCodes& codes,
                           const std::vector<std::int32_t>& features, const std::vector<std::vector<double>>& edges,
                           std::int32_t min_samples_leaf, SplitStrategy strategy,
                           const std::int8_t* directions) {
    if (nodes.empty()) return;
    // The first node decides the bin type for the whole batch.
    if (nodes.front().rows.w == nullptr) {
        run_batch(nodes, codes, features, edges, min_samples_leaf, strategy, directions, hist_, totals_);
    } else {
        run_batch(nodes, codes, features, edges, min_samples_leaf, strategy, directions, weighted_hist_,
                  weighted_totals_);
    }
}

}  // namespace pelm
