#include "distributed/level_histograms.h"

#include <stdexcept>
#include <string>

#include "distributed/exact_sum.h"
#include "distributed/split_cells.h"

namespace ostrel::distributed {

namespace {

// Row count and exact sums of every node (into out's node fields), every
// row's square, and the range the split rows' cells must hold.
SplitRange node_totals(const std::int32_t* node, const double* g, const std::int32_t* wanted, std::size_t n,
                       std::int32_t n_nodes, std::vector<double>& squares_of, LevelHistograms& out) {
    SplitRange split;
    squares_of.resize(n);
    out.node_counts.assign(static_cast<std::size_t>(n_nodes), 0);
    ExactCells node_sums(static_cast<std::size_t>(n_nodes)), node_squares(static_cast<std::size_t>(n_nodes));
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = node[i];
        if (v < 0) continue;  // the row's node became a leaf at an earlier level
        if (v >= n_nodes) {
            throw std::invalid_argument("row " + std::to_string(i) + " is in node " + std::to_string(v) +
                                        ", outside 0 .. " + std::to_string(n_nodes - 1));
        }
        const double x = g[i];
        const double x2 = squares_of[i] = x * x;
        ++out.node_counts[static_cast<std::size_t>(v)];
        node_sums.add(static_cast<std::size_t>(v), x);
        node_squares.add(static_cast<std::size_t>(v), x2);
        if (wanted[v] >= 0) split.add(x, x2);
    }
    node_sums.export_terms(out.node_sum_offsets, out.node_sum_terms);
    node_squares.export_terms(out.node_sq_offsets, out.node_sq_terms);
    return split;
}

}  // namespace

LevelHistograms level_histograms(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, const double* g,
                                 const std::int32_t* wanted, std::int32_t n_nodes, std::int32_t n_wanted,
                                 std::int32_t slots) {
    LevelHistograms out;
    std::vector<double> squares;
    const SplitRange range = node_totals(node, g, wanted, static_cast<std::size_t>(codes.rows()), n_nodes, squares, out);
    split_cell_sums(codes, node, g, squares.data(), wanted, n_wanted, slots, range, out);
    return out;
}

}  // namespace ostrel::distributed
