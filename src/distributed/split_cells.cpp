#include "distributed/split_cells.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "distributed/exact_sum.h"

namespace ostrel::distributed {

namespace {

using Wide = __int128;

// Values on fixed-point grids, one per window of binary orders: the
// windows cut the values' exponents into runs of `width` orders from the
// largest down, and a value of window j is an integer times 2^-shift(j).
// The width leaves room for the number of terms, so every per-cell sum of a
// window stays below 2^125 and is an exact 128-bit integer sum (one
// addition). Values of one or a few dozen binary orders take one window;
// wider spreads a few. Found from the exponents of the values summed (a
// shard's round, or a chunk); ok is false for non-finite values or
// exponents near the ends of the double range (the caller then adds them as
// exact term lists instead).
struct GridWindows {
    bool ok = false;
    int e_max = 0;     // the values' largest exponent (|x| < 2^e_max)
    int width = 1;     // binary orders per window
    int windows = 1;

    // Window j holds the exponents e_max - (j + 1) width + 1 .. e_max - j width;
    // its grid step is 2^-shift(j), the last bit of its smallest exponent.
    int shift(int j) const { return 53 - (e_max - (j + 1) * width + 1); }
    int window_of(double x) const {
        if (windows == 1 || x == 0.0) return 0;
        return (e_max - binary_order(x)) / width;
    }

    // frexp's exponent of a normal x (|x| < 2^e), read off its bits: a grid
    // holds no subnormal values.
    static int binary_order(double x) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        return static_cast<int>((bits >> 52) & 0x7ff) - 1022;
    }
};

// The bits a count of up to `terms` rows needs.
int count_bits(std::size_t terms) {
    int bits = 0;
    while ((std::size_t{1} << bits) <= terms && bits < 63) ++bits;
    return bits;
}

// Windows for values whose per-cell sums are kept `spare` bits up (the low
// bits then hold a row count).
GridWindows grid_windows(const ExponentRange& r, std::size_t terms, int spare) {
    GridWindows grid;
    if (!r.finite) return grid;
    if (r.e_max == INT_MIN) {
        grid.ok = true;  // all zeros
        return grid;
    }
    // Sums of a window stay below 2^(width + 53 + count bits + spare) <= 2^125.
    grid.width = 125 - 53 - count_bits(terms) - spare;
    if (grid.width < 1) return grid;
    grid.e_max = r.e_max;
    grid.windows = (r.e_max - r.e_min) / grid.width + 1;
    // Away from the ends of the exponent range so that every scaling is exact.
    grid.ok = r.e_min >= -900 && r.e_max <= 900 && grid.shift(grid.windows - 1) <= 1000;
    return grid;
}

// The exact terms of `cells` cells of window sums (sum(c, j): cell c's sum
// of window j): at most three doubles per window, whose exact total is the
// cell's sum.
template <typename Sum>
void export_windows(std::size_t cells, const GridWindows& grid, Sum sum, std::vector<std::int64_t>& offsets,
                    std::vector<double>& values) {
    offsets.assign(cells + 1, 0);
    values.clear();
    values.reserve(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        for (int j = 0; j < grid.windows; ++j) {
            Wide rest = sum(c, j);
            while (rest != 0) {
                const double t = static_cast<double>(rest);
                rest -= static_cast<Wide>(t);
                values.push_back(std::ldexp(t, -grid.shift(j)));
            }
        }
        offsets[c + 1] = static_cast<std::int64_t>(values.size());
    }
}

// Per-cell sums on fixed-point grids: one integer addition per cell. Every
// cell keeps the sum of the first window in one table; the other windows,
// which hold only the rare values far below the largest, sit in a table of
// their own that only their rows touch. The row counts ride in the low
// `count_bits` bits of the first window's sums: every row adds one there,
// and its integer times 2^count_bits to the sum of its window.
class WideCellSums {
public:
    WideCellSums(std::size_t cells, GridWindows grid, int count_bits, const double* g)
        : count_bits_(count_bits),
          grid_(grid),
          extra_stride_(static_cast<std::size_t>(grid.windows - 1)),
          first_(cells, 0),
          extra_(cells * extra_stride_, 0),
          scales_(scales(grid)),
          g_(g) {}
    // One row's additions: to its cells' first sums (its integer, times
    // 2^count_bits, when its value lies in the first window, plus one row),
    // and, for a rare row, its integer to the sum of its window `slot`.
    struct Row {
        Wide first, extra;
        std::size_t slot;
        bool rare;
    };
    Row row(std::size_t i) const {
        const int j = grid_.window_of(g_[i]);
        const Wide x = grid_integer(g_[i] * scales_[static_cast<std::size_t>(j)]) * (Wide{1} << count_bits_);
        const bool rare = j > 0;
        return Row{(rare ? 0 : x) + 1, x, rare ? static_cast<std::size_t>(j - 1) : 0, rare};
    }
    // The row's value is held by the caller, not re-read from this object
    // after every cell's store.
    void add(std::size_t cell, const Row& r) { first_[cell] += r.first; }
    static bool rare(const Row& r) { return r.rare; }
    void add_rare(std::size_t cell, const Row& r) { extra_[cell * extra_stride_ + r.slot] += r.extra; }
    void export_to(LevelHistograms& out) {
        take_counts(out.counts);
        export_windows(first_.size(), grid_, [&](std::size_t c, int j) {
            return j == 0 ? first_[c] : extra_[c * extra_stride_ + static_cast<std::size_t>(j - 1)];
        }, out.sum_offsets, out.sum_terms);
    }

private:
    // Every cell's row count, the low bits of its first sum, which then
    // holds the sum alone (the other windows' low bits are all zero).
    void take_counts(std::vector<std::int64_t>& counts) {
        const Wide unit = Wide{1} << count_bits_;
        const unsigned __int128 mask = static_cast<unsigned __int128>(unit) - 1;
        for (std::size_t c = 0; c < counts.size(); ++c) {
            Wide& sum = first_[c];
            const Wide rows = static_cast<Wide>(static_cast<unsigned __int128>(sum) & mask);
            counts[c] = static_cast<std::int64_t>(rows);
            sum = (sum - rows) / unit;  // an exact multiple
            for (std::size_t j = 0; j < extra_stride_; ++j) extra_[c * extra_stride_ + j] /= unit;
        }
    }

    // 2^shift(j) of every window: exact scalings inside the grids' range.
    static std::vector<double> scales(const GridWindows& grid) {
        std::vector<double> out(static_cast<std::size_t>(grid.windows));
        for (int j = 0; j < grid.windows; ++j) out[static_cast<std::size_t>(j)] = std::ldexp(1.0, grid.shift(j));
        return out;
    }

    // The integer an integer-valued double below 2^125 in magnitude holds
    // (every grid value is): its bits from 2^62 up and below 2^62 taken
    // apart exactly (the high part scales by a power of two; the low part
    // is a's own bits below 2^62), each converted as a signed 64-bit
    // integer, without branches or a slow 128-bit conversion.
    static Wide grid_integer(double x) {
        const double a = std::fabs(x);
        const double hi = std::floor(a * 0x1p-62);
        const double lo = a - hi * 0x1p62;
        const Wide v = static_cast<Wide>(static_cast<std::int64_t>(hi)) * (Wide{1} << 62) +
                       static_cast<Wide>(static_cast<std::int64_t>(lo));
        return x < 0.0 ? -v : v;
    }

    int count_bits_;
    GridWindows grid_;
    std::size_t extra_stride_;
    std::vector<Wide> first_, extra_;
    std::vector<double> scales_;
    const double* g_;
};

// Per-cell sums as exact term lists, for values no grid holds.
class ExactCellSums {
public:
    ExactCellSums(std::size_t cells, const double* g) : counts_(cells, 0), sums_(cells), g_(g) {}
    using Row = double;
    Row row(std::size_t i) const { return g_[i]; }
    static bool rare(Row /*x*/) { return false; }
    void add_rare(std::size_t /*cell*/, Row /*x*/) {}
    void add(std::size_t cell, Row x) {
        ++counts_[cell];
        sums_.add(cell, x);
    }
    void export_to(LevelHistograms& out) const {
        out.counts = counts_;
        sums_.export_terms(out.sum_offsets, out.sum_terms);
    }

private:
    std::vector<std::int64_t> counts_;
    ExactCells sums_;
    const double* g_;
};

// Rows a block: the rows are moved a block at a time (see fill_split_cells),
// whose codes stay in the first-level cache for the histogram pass.
constexpr std::size_t kBlockRows = 256;

// Adds every row of a node being split to the (feature, bin) cells it
// falls in (its count and sums). Cell (p, k, b) is (p * d + k) * s + b.
// node[i] is row i's node at this level (negative: in a finished leaf),
// once move_block(begin, end) has run on the block of rows holding i.
// Every code is below s (the callers check).
template <typename CellSums, typename MoveBlock>
void fill_split_cells(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, MoveBlock move_block,
                      const std::int32_t* wanted, std::size_t s, CellSums& sums) {
    const std::size_t n = static_cast<std::size_t>(codes.rows());
    const std::size_t d = static_cast<std::size_t>(codes.cols());
    for (std::size_t begin = 0; begin < n; begin += kBlockRows) {
        const std::size_t end = std::min(n, begin + kBlockRows);
        move_block(begin, end);
        for (std::size_t i = begin; i < end; ++i) {
            const std::int32_t v = node[i];
            if (v < 0) continue;
            const std::int32_t p = wanted[v];
            if (p < 0) continue;
            const std::uint8_t* row = codes.data() + i * d;
            const std::size_t base = static_cast<std::size_t>(p) * d * s;
            const typename CellSums::Row r = sums.row(i);
            // Four columns a step: independent cells, fewer loop steps.
            std::size_t k = 0;
            for (; k + 4 <= d; k += 4) {
                sums.add(base + k * s + row[k], r);
                sums.add(base + (k + 1) * s + row[k + 1], r);
                sums.add(base + (k + 2) * s + row[k + 2], r);
                sums.add(base + (k + 3) * s + row[k + 3], r);
            }
            for (; k < d; ++k) sums.add(base + k * s + row[k], r);
            if (CellSums::rare(r)) {
                for (std::size_t j = 0; j < d; ++j) sums.add_rare(base + j * s + row[j], r);
            }
        }
    }
}

// The cells of the rows in wanted nodes: on fixed-point grids when the
// values allow them, else as exact term lists. Both are exact, so the
// rounded sums are the same either way.
template <typename MoveBlock>
void fill_and_export(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, MoveBlock move_block,
                     const double* g, const std::int32_t* wanted, std::int32_t n_wanted, std::int32_t slots,
                     const SplitRange& range, LevelHistograms& out) {
    const std::size_t s = static_cast<std::size_t>(slots);
    const std::size_t cells = static_cast<std::size_t>(n_wanted) * static_cast<std::size_t>(codes.cols()) * s;
    out.counts.assign(cells, 0);
    const int bits = count_bits(range.count);
    const GridWindows grid = grid_windows(range.g, range.count, bits);  // room for the counts
    if (grid.ok) {
        WideCellSums sums(cells, grid, bits, g);
        fill_split_cells(codes, node, move_block, wanted, s, sums);
        sums.export_to(out);
    } else {
        ExactCellSums sums(cells, g);
        fill_split_cells(codes, node, move_block, wanted, s, sums);
        sums.export_to(out);
    }
}

// The binary orders of the smallest nonzero and the largest of magnitudes
// (the smallest is +inf when all are zero; any NaN or infinity makes the
// range not finite).
ExponentRange range_of(double lo, double hi, bool finite) {
    ExponentRange r;
    if (!finite) {
        r.finite = false;
        return r;
    }
    if (hi > 0.0) {
        r.add(lo);
        r.add(hi);
    }
    return r;
}

}  // namespace

std::int32_t largest_code(const Eigen::Map<const pelm::BinCodes>& codes) {
    const std::uint8_t* data = codes.data();
    return codes.size() == 0 ? -1 : *std::max_element(data, data + codes.size());
}

void check_codes(const Eigen::Map<const pelm::BinCodes>& codes, std::int32_t slots) {
    const std::int32_t top = largest_code(codes);
    if (top >= slots) throw std::invalid_argument("bin code " + std::to_string(top) + " out of range");
}

SplitRange range_of_values(const Eigen::VectorXd& g) {
    const Eigen::Index n = g.size();
    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo = inf, hi = 0.0;
    bool finite = true;
    // One pass without branches: the loop vectorises.
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = std::fabs(g[i]);
        finite &= a <= std::numeric_limits<double>::max();  // false for NaN and infinities
        hi = std::max(hi, a);
        lo = std::min(lo, a == 0.0 ? inf : a);
    }
    SplitRange range;
    range.g = range_of(lo, hi, finite);
    range.count = static_cast<std::size_t>(n);
    return range;
}

void split_cell_sums(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, const double* g,
                     const std::int32_t* wanted, std::int32_t n_wanted, std::int32_t slots, const SplitRange& range,
                     LevelHistograms& out) {
    const auto as_they_are = [](std::size_t, std::size_t) {};
    fill_and_export(codes, node, as_they_are, g, wanted, n_wanted, slots, range, out);
}

void moved_split_cell_sums(const Eigen::Map<const pelm::BinCodes>& codes, std::int32_t* node, const RowMover& move,
                           const double* g, const std::int32_t* wanted, std::int32_t n_wanted, std::int32_t slots,
                           const SplitRange& range, LevelHistograms& out) {
    // Each block of rows moves on, then adds to its new nodes' cells while
    // its codes are at hand: one pass over the rows instead of two.
    const auto move_block = [node, &move](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (node[i] >= 0) node[i] = move(i, node[i]);
        }
    };
    fill_and_export(codes, node, move_block, g, wanted, n_wanted, slots, range, out);
}

}  // namespace ostrel::distributed
