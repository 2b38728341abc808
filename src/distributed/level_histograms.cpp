#include "distributed/level_histograms.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "distributed/exact_sum.h"

namespace ostrel::distributed {

namespace {

using Wide = __int128;

// Values on one fixed-point grid: every value is v * 2^-shift with v an
// integer, and the sum of all their magnitudes stays below 2^126, so the
// per-cell sums are exact 128-bit integer sums (and cost one addition).
// Found per chunk from the values' exponents; ok is false when the values
// span too many binary orders for one 128-bit grid (the caller then adds
// them as exact term lists instead).
struct FixedGrid {
    bool ok = false;
    int shift = 0;
};

// The binary orders of the values a grid must hold.
struct ExponentRange {
    int e_min = INT_MAX;
    int e_max = INT_MIN;
    bool finite = true;

    void add(double x) {
        if (x == 0.0) return;
        if (!std::isfinite(x)) {
            finite = false;
            return;
        }
        int e = 0;
        std::frexp(x, &e);  // |x| < 2^e, its last bit at or above 2^(e - 53)
        e_max = std::max(e_max, e);
        e_min = std::min(e_min, e);
    }
};

FixedGrid fixed_grid(const ExponentRange& r, std::size_t terms) {
    if (!r.finite) return FixedGrid{};
    FixedGrid grid;
    if (r.e_max == INT_MIN) {
        grid.ok = true;  // all zeros
        return grid;
    }
    int count_bits = 0;
    while ((std::size_t{1} << count_bits) <= terms && count_bits < 63) ++count_bits;
    // Away from the ends of the exponent range so that scaling is exact.
    if (r.e_min < -900 || r.e_max > 900 || (r.e_max - r.e_min) + 53 + count_bits > 125) return grid;
    grid.ok = true;
    grid.shift = 53 - r.e_min;
    return grid;
}

[[noreturn]] void bad_code(std::uint8_t code) {
    throw std::invalid_argument("bin code " + std::to_string(code) + " out of range");
}

// The exact terms of shifted integer sums: at most three doubles per cell,
// whose exact total is the cell's sum.
void export_wide(const std::vector<Wide>& cells, int shift, std::vector<std::int64_t>& offsets,
                 std::vector<double>& values) {
    offsets.assign(cells.size() + 1, 0);
    values.clear();
    values.reserve(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
        Wide rest = cells[c];
        while (rest != 0) {
            const double t = static_cast<double>(rest);
            rest -= static_cast<Wide>(t);
            values.push_back(std::ldexp(t, -shift));
        }
        offsets[c + 1] = static_cast<std::int64_t>(values.size());
    }
}

}  // namespace

LevelHistograms level_histograms(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, const double* g,
                                 const std::int32_t* wanted, std::int32_t n_nodes, std::int32_t n_wanted,
                                 std::int32_t slots) {
    const std::size_t n = static_cast<std::size_t>(codes.rows());
    const std::size_t d = static_cast<std::size_t>(codes.cols());
    const std::size_t s = static_cast<std::size_t>(slots);
    const std::size_t cells = static_cast<std::size_t>(n_wanted) * d * s;
    LevelHistograms out;
    out.counts.assign(cells, 0);
    out.node_counts.assign(static_cast<std::size_t>(n_nodes), 0);
    ExactCells node_sums(static_cast<std::size_t>(n_nodes)), node_squares(static_cast<std::size_t>(n_nodes));
    std::vector<double> squares_of(n);
    std::size_t in_split = 0;  // rows of nodes being split: terms per cell at most
    ExponentRange range_g, range_q;  // of those rows' values and squares
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = node[i];
        if (v < 0) continue;  // the row's node became a leaf at an earlier level
        if (v >= n_nodes) {
            throw std::invalid_argument("row " + std::to_string(i) + " is in node " + std::to_string(v) +
                                        ", outside 0 .. " + std::to_string(n_nodes - 1));
        }
        const double x = g[i];
        squares_of[i] = x * x;
        ++out.node_counts[static_cast<std::size_t>(v)];
        node_sums.add(static_cast<std::size_t>(v), x);
        node_squares.add(static_cast<std::size_t>(v), squares_of[i]);
        if (wanted[v] >= 0) {
            ++in_split;
            range_g.add(x);
            range_q.add(squares_of[i]);
        }
    }
    // Per column and bin, the sums of the rows of the nodes being split: on a
    // fixed-point grid when the values allow one (one integer addition per
    // cell), else as exact term lists. Both are exact, so the rounded sums
    // are the same either way. Only the split rows' values need the grid.
    const FixedGrid grid_g = fixed_grid(range_g, in_split);
    const FixedGrid grid_q = fixed_grid(range_q, in_split);
    const bool wide = grid_g.ok && grid_q.ok;
    std::vector<Wide> wide_sums, wide_squares;
    ExactCells sums(wide ? 0 : cells), squares(wide ? 0 : cells);
    if (wide) {
        wide_sums.assign(cells, 0);
        wide_squares.assign(cells, 0);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = node[i];
        if (v < 0) continue;
        const std::int32_t p = wanted[v];
        if (p < 0) continue;
        const std::uint8_t* row = codes.data() + i * d;
        const std::size_t base = static_cast<std::size_t>(p) * d * s;
        std::int64_t* count = out.counts.data() + base;
        if (wide) {
            const Wide x = static_cast<Wide>(std::ldexp(g[i], grid_g.shift));
            const Wide x2 = static_cast<Wide>(std::ldexp(squares_of[i], grid_q.shift));
            Wide* ws = wide_sums.data() + base;
            Wide* wq = wide_squares.data() + base;
            for (std::size_t k = 0; k < d; ++k) {
                if (row[k] >= s) bad_code(row[k]);
                const std::size_t cell = k * s + row[k];
                ++count[cell];
                ws[cell] += x;
                wq[cell] += x2;
            }
        } else {
            for (std::size_t k = 0; k < d; ++k) {
                if (row[k] >= s) bad_code(row[k]);
                const std::size_t cell = k * s + row[k];
                ++count[cell];
                sums.add(base + cell, g[i]);
                squares.add(base + cell, squares_of[i]);
            }
        }
    }
    if (wide) {
        export_wide(wide_sums, grid_g.shift, out.sum_offsets, out.sum_terms);
        export_wide(wide_squares, grid_q.shift, out.sq_offsets, out.sq_terms);
    } else {
        sums.export_terms(out.sum_offsets, out.sum_terms);
        squares.export_terms(out.sq_offsets, out.sq_terms);
    }
    node_sums.export_terms(out.node_sum_offsets, out.node_sum_terms);
    node_squares.export_terms(out.node_sq_offsets, out.node_sq_terms);
    return out;
}

}  // namespace ostrel::distributed
