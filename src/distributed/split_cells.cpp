#include "distributed/split_cells.h"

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

// Per-cell sums on fixed-point grids: one integer addition per cell.
class WideCellSums {
public:
    WideCellSums(std::size_t cells, FixedGrid grid_g, FixedGrid grid_q, const double* g, const double* squares)
        : pairs_(2 * cells, 0),
          shift_g_(grid_g.shift),
          shift_q_(grid_q.shift),
          scale_g_(std::ldexp(1.0, grid_g.shift)),
          scale_q_(std::ldexp(1.0, grid_q.shift)),
          g_(g),
          sq_(squares) {}
    void begin_row(std::size_t i) {
        x_ = grid_integer(g_[i] * scale_g_);
        x2_ = grid_integer(sq_[i] * scale_q_);
    }
    void add(std::size_t cell) {
        // A cell's two sums side by side: one cache line per update.
        pairs_[2 * cell] += x_;
        pairs_[2 * cell + 1] += x2_;
    }
    void export_to(LevelHistograms& out) const {
        std::vector<Wide> sums(pairs_.size() / 2), squares(pairs_.size() / 2);
        for (std::size_t c = 0; c < sums.size(); ++c) {
            sums[c] = pairs_[2 * c];
            squares[c] = pairs_[2 * c + 1];
        }
        export_wide(sums, shift_g_, out.sum_offsets, out.sum_terms);
        export_wide(squares, shift_q_, out.sq_offsets, out.sq_terms);
    }

private:
    // The integer an integer-valued double below 2^126 in magnitude holds:
    // its high and low 64 bits taken apart exactly (the high part scales by
    // a power of two; the low part, below 2^64, has at most 53 significant
    // bits once the value reaches 2^64), without a slow 128-bit conversion.
    static Wide grid_integer(double x) {
        const double a = std::fabs(x);
        const double hi = std::floor(a * 0x1p-64);
        const double lo = a - hi * 0x1p64;
        const Wide v = (static_cast<Wide>(static_cast<std::uint64_t>(hi)) << 64) + static_cast<Wide>(static_cast<std::uint64_t>(lo));
        return x < 0.0 ? -v : v;
    }

    std::vector<Wide> pairs_;
    int shift_g_, shift_q_;
    double scale_g_, scale_q_;  // 2^shift: exact scalings inside the grid's range
    const double* g_;
    const double* sq_;
    Wide x_ = 0, x2_ = 0;
};

// Per-cell sums as exact term lists, for values no grid holds.
class ExactCellSums {
public:
    ExactCellSums(std::size_t cells, const double* g, const double* squares)
        : sums_(cells), squares_(cells), g_(g), sq_(squares) {}
    void begin_row(std::size_t i) {
        x_ = g_[i];
        x2_ = sq_[i];
    }
    void add(std::size_t cell) {
        sums_.add(cell, x_);
        squares_.add(cell, x2_);
    }
    void export_to(LevelHistograms& out) const {
        sums_.export_terms(out.sum_offsets, out.sum_terms);
        squares_.export_terms(out.sq_offsets, out.sq_terms);
    }

private:
    ExactCells sums_, squares_;
    const double* g_;
    const double* sq_;
    double x_ = 0.0, x2_ = 0.0;
};

// Counts every (feature, bin) cell of every row of a node being split and
// adds the row to the cell's sums. Cell (p, k, b) is (p * d + k) * s + b.
template <typename CellSums>
void fill_split_cells(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node,
                      const std::int32_t* wanted, std::size_t s, std::vector<std::int64_t>& counts, CellSums& sums) {
    const std::size_t n = static_cast<std::size_t>(codes.rows());
    const std::size_t d = static_cast<std::size_t>(codes.cols());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t v = node[i];
        if (v < 0) continue;
        const std::int32_t p = wanted[v];
        if (p < 0) continue;
        const std::uint8_t* row = codes.data() + i * d;
        const std::size_t base = static_cast<std::size_t>(p) * d * s;
        sums.begin_row(i);
        for (std::size_t k = 0; k < d; ++k) {
            if (row[k] >= s) bad_code(row[k]);
            const std::size_t cell = base + k * s + row[k];
            ++counts[cell];
            sums.add(cell);
        }
    }
}

// The binary orders of the smallest nonzero and the largest magnitude of
// values (those of all values).
ExponentRange range_of(const double* v, std::size_t n) {
    ExponentRange r;
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(v[i]);
        if (!std::isfinite(a)) {
            r.finite = false;
            return r;
        }
        if (a > hi) hi = a;
        if (a != 0.0 && (lo == 0.0 || a < lo)) lo = a;
    }
    r.add(lo);
    r.add(hi);
    return r;
}

}  // namespace

SplitRange split_range(const Eigen::VectorXd& g, const Eigen::VectorXd& squares) {
    SplitRange range;
    range.g = range_of(g.data(), static_cast<std::size_t>(g.size()));
    range.q = range_of(squares.data(), static_cast<std::size_t>(squares.size()));
    range.count = static_cast<std::size_t>(g.size());
    return range;
}

void split_cell_sums(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, const double* g,
                     const double* squares, const std::int32_t* wanted, std::int32_t n_wanted, std::int32_t slots,
                     const SplitRange& range, LevelHistograms& out) {
    const std::size_t s = static_cast<std::size_t>(slots);
    const std::size_t cells = static_cast<std::size_t>(n_wanted) * static_cast<std::size_t>(codes.cols()) * s;
    out.counts.assign(cells, 0);
    // On a fixed-point grid when the values allow one, else as exact term
    // lists. Both are exact, so the rounded sums are the same either way.
    const FixedGrid grid_g = fixed_grid(range.g, range.count);
    const FixedGrid grid_q = fixed_grid(range.q, range.count);
    if (grid_g.ok && grid_q.ok) {
        WideCellSums sums(cells, grid_g, grid_q, g, squares);
        fill_split_cells(codes, node, wanted, s, out.counts, sums);
        sums.export_to(out);
    } else {
        ExactCellSums sums(cells, g, squares);
        fill_split_cells(codes, node, wanted, s, out.counts, sums);
        sums.export_to(out);
    }
}

}  // namespace ostrel::distributed
