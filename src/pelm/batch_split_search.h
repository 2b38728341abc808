#pragma once
// Continuous split searches of several tree nodes at once. The nodes'
// histograms are filled on the engine's threads, one task per thread: the
// (node, feature) cells are laid out node after node and cut into runs of
// about equal cells at feature boundaries, so the threads finish together and
// only a node a cut falls into has its rows read twice (once per block of its
// features). Every slot is still summed by one task in its node's row order,
// and each node's split is picked on the calling thread, so every result is
// the one a search of that node alone on one thread gives.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelm/bin_codes.h"
#include "pelm/node_histogram.h"
#include "pelm/split_search.h"
#include "pelm/tree_params.h"

namespace pelm {

// A batch's histograms are filled on the engine's threads once its nodes hold
// at least this many cells (rows x features) together: about a tenth of a
// millisecond of work per task on two threads. Smaller batches are filled on
// the calling thread. Either way each slot is summed by one task in row
// order, so the result is the same.
inline constexpr std::size_t kParallelHistogramCells = std::size_t{1} << 18;

// One node to search: its rows (all nodes of a batch share the targets and
// the weights, or all are unweighted), the seed of its random choices and
// the features it may split on (SplitLimits::allowed; null: all).
struct NodeSearch {
    NodeRows rows;
    std::uint64_t seed = 0;
    const std::uint8_t* allowed = nullptr;
    SplitCandidate result;
};

class BatchSplitSearch {
public:
    // Nodes one batch takes at most: the histograms of a batch are held at
    // once, so the cap bounds their memory.
    static std::size_t max_nodes(std::size_t features);

    // Sets every node's result to what continuous_split_search gives for it
    // (with the same `directions` and the node's allowed features). At most max_nodes(features.size()) nodes.
    void run(std::vector<NodeSearch>& nodes, const BinCodes& codes, const std::vector<std::int32_t>& features,
             const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf, SplitStrategy strategy,
             const std::int8_t* directions = nullptr);

private:
    std::vector<HistBin> hist_;
    std::vector<WeightedHistBin> weighted_hist_;
    std::vector<HistBin> totals_;
    std::vector<WeightedHistBin> weighted_totals_;
};

}  // namespace pelm
