#pragma once
// Categorical columns. A categorical column holds level codes 0, 1, 2, ...
// (any other value is a level the fit never saw); its bins are its levels
// (code k for level k), marked by an edge list that opens with -infinity:
// {-inf, 1, 2, ..., L} for L levels (then the missing-bin marker, when it has
// missing cells). A split on it sends a set of levels left; every other
// value, unseen levels included, goes right, and a missing one as the split
// says.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "pelm/missing_bin.h"

namespace pelm {

// Most levels a categorical column may have: its codes are bin codes, one
// byte, and a missing bin may follow them.
inline constexpr int kMaxCategoryLevels = 255;

// A set of levels 0 .. 255.
struct CategorySet {
    std::array<std::uint64_t, 4> bits{};

    void add(std::size_t level) { bits[level >> 6] |= std::uint64_t{1} << (level & 63); }
    bool has_level(std::size_t level) const { return (bits[level >> 6] >> (level & 63)) & 1u; }
    // Whether value x is a level of the set: a whole number among its levels.
    bool has(double x) const {
        if (!(x >= 0.0 && x < 256.0)) return false;
        const double level = std::floor(x);
        return level == x && has_level(static_cast<std::size_t>(level));
    }
    bool operator==(const CategorySet& o) const { return bits == o.bits; }
};

// Whether a row whose value is x goes left of a split on the levels `set`
// that sends missing values left when `missing_left` is set.
inline bool goes_left(const CategorySet& set, bool missing_left, double x) {
    return std::isnan(x) ? missing_left : set.has(x);
}

// Whether the column of edge list `e` is categorical.
inline bool has_category_bins(const std::vector<double>& e) {
    return value_edge_count(e) >= 3 && e[0] == -std::numeric_limits<double>::infinity();
}

// The levels of a categorical column's edge list.
inline std::size_t category_count(const std::vector<double>& e) { return value_edge_count(e) - 1; }

// The edge list of a categorical column of `levels` levels (at least 2 bins,
// so a column of one level keeps the shape of the others).
inline std::vector<double> category_edges(std::size_t levels) {
    std::vector<double> e{-std::numeric_limits<double>::infinity()};
    const std::size_t bins = levels < 2 ? 2 : levels;
    for (std::size_t k = 1; k <= bins; ++k) e.push_back(static_cast<double>(k));
    return e;
}

}  // namespace pelm
