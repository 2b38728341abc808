#include "distributed/level_histograms.h"

#include <stdexcept>
#include <string>

#include "distributed/exact_sum.h"

namespace ostrel::distributed {

LevelHistograms level_histograms(const pelm::BinCodes& codes, const std::int32_t* node, const double* g,
                                 const std::int32_t* wanted, std::int32_t n_nodes, std::int32_t n_wanted,
                                 std::int32_t slots) {
    const std::size_t n = static_cast<std::size_t>(codes.rows());
    const std::size_t d = static_cast<std::size_t>(codes.cols());
    const std::size_t s = static_cast<std::size_t>(slots);
    const std::size_t cells = static_cast<std::size_t>(n_wanted) * d * s;
    LevelHistograms out;
    out.counts.assign(cells, 0);
    out.node_counts.assign(static_cast<std::size_t>(n_nodes), 0);
    ExactCells sums(cells), squares(cells);
    ExactCells node_sums(static_cast<std::size_t>(n_nodes)), node_squares(static_cast<std::size_t>(n_nodes));
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = node[i];
        if (v < 0) continue;  // the row's node became a leaf at an earlier level
        if (v >= n_nodes) {
            throw std::invalid_argument("row " + std::to_string(i) + " is in node " + std::to_string(v) +
                                        ", outside 0 .. " + std::to_string(n_nodes - 1));
        }
        const double x = g[i];
        const double x2 = x * x;
        ++out.node_counts[static_cast<std::size_t>(v)];
        node_sums.add(static_cast<std::size_t>(v), x);
        node_squares.add(static_cast<std::size_t>(v), x2);
        const std::int32_t p = wanted[v];
        if (p < 0) continue;
        const std::uint8_t* row = codes.data() + i * d;
        const std::size_t base = static_cast<std::size_t>(p) * d * s;
        for (std::size_t k = 0; k < d; ++k) {
            if (row[k] >= s) throw std::invalid_argument("bin code " + std::to_string(row[k]) + " out of range");
            const std::size_t cell = base + k * s + row[k];
            ++out.counts[cell];
            sums.add(cell, x);
            squares.add(cell, x2);
        }
    }
    sums.export_terms(out.sum_offsets, out.sum_terms);
    squares.export_terms(out.sq_offsets, out.sq_terms);
    node_sums.export_terms(out.node_sum_offsets, out.node_sum_terms);
    node_squares.export_terms(out.node_sq_offsets, out.node_sq_terms);
    return out;
}

}  // namespace ostrel::distributed
