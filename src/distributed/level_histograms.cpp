#include "distributed/level_histograms.h"

#include <stdexcept>
#include <string>

#include "distributed/exact_sum.h"
#include "distributed/split_cells.h"

namespace ostrel::distributed {

namespace {

// Row count and exact sum of every node (into out's node fields), and the
// range the split rows' cells must hold.
SplitRange node_totals(const std::int32_t* node, const double* g, const std::int32_t* wanted, std::size_t n,
                       std::int32_t n_nodes, LevelHistograms& out) {
    SplitRange split;
    out.node_counts.assign(static_cast<std::size_t>(n_nodes), 0);
    ExactCells node_sums(static_cast<std::size_t>(n_nodes));
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = node[i];
        if (v < 0) continue;  // the row's node became a leaf at an earlier level
        if (v >= n_nodes) {
            throw std::invalid_argument("row " + std::to_string(i) + " is in node " + std::to_string(v) +
                                        ", outside 0 .. " + std::to_string(n_nodes - 1));
        }
        ++out.node_counts[static_cast<std::size_t>(v)];
        node_sums.add(static_cast<std::size_t>(v), g[i]);
        if (wanted[v] >= 0) split.add(g[i]);
    }
    node_sums.export_terms(out.node_sum_offsets, out.node_sum_terms);
    return split;
}

}  // namespace

LevelHistograms level_histograms(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, const double* g,
                                 const std::int32_t* wanted, std::int32_t n_nodes, std::int32_t n_wanted,
                                 std::int32_t slots) {
    LevelHistograms out;
    check_codes(codes, slots);
    const SplitRange range = node_totals(node, g, wanted, static_cast<std::size_t>(codes.rows()), n_nodes, out);
    split_cell_sums(codes, node, g, wanted, n_wanted, slots, range, out);
    return out;
}

}  // namespace ostrel::distributed
