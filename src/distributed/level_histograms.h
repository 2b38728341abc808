#pragma once
// One chunk's share of a level of a data-parallel tree: for the nodes being
// split, per feature and bin, the row count and the exact sum of the
// pseudo-residuals; for every node of the level, its row count and exact
// sum. The sums are exported as term lists
// (exact_sum.h), so the driver's merge does not depend on how rows are
// spread over chunks.

#include <cstdint>
#include <vector>

#include "pelm/bin_codes.h"

namespace ostrel::distributed {

struct LevelHistograms {
    // Nodes being split, in the order of `wanted` positions: counts[(p * d + k) * slots + b].
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> sum_offsets;
    std::vector<double> sum_terms;
    // Every node id below n_nodes: row count and exact sum.
    std::vector<std::int64_t> node_counts;
    std::vector<std::int64_t> node_sum_offsets;
    std::vector<double> node_sum_terms;
};

// codes: n x d row-major (read in place); node[i] in [0, n_nodes) is row i's node (a
// negative id: the row is in a finished leaf and counts nowhere); wanted[v]
// is the position of node v among the n_wanted nodes being split, or -1.
// Every code must be below `slots`.
LevelHistograms level_histograms(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, const double* g,
                                 const std::int32_t* wanted, std::int32_t n_nodes, std::int32_t n_wanted,
                                 std::int32_t slots);

}  // namespace ostrel::distributed
