#pragma once
// The cells of a tree level's histograms: for every row of a node being
// split and every column, the row counts in the cell of its bin and adds its
// pseudo-residual to the cell's exact sum. (No sums of squares: a split's
// gain needs none, see level_tree.h.) Sums run on 128-bit fixed-point grids,
// one per window of the values' binary orders (one integer addition per
// cell, the count riding along), unless values are not finite or near the
// ends of the double range, then as exact term lists; both export exact
// term lists, so the rounded sums never depend on the route.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "distributed/level_histograms.h"
#include "distributed/row_moves.h"
#include "pelm/bin_codes.h"

namespace ostrel::distributed {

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

// What a grid for a set of rows must hold: the binary orders of their
// pseudo-residuals and how many rows add to a cell at most. A range taken
// over more rows than are added is still valid.
struct SplitRange {
    ExponentRange g;
    std::size_t count = 0;

    void add(double x) {
        ++count;
        g.add(x);
    }
};

// The range of every value of g (count: their number); not finite when
// some value is not.
SplitRange range_of_values(const Eigen::VectorXd& g);

// Fills out.counts and the cell sums (out.sum_*) of the rows i with
// wanted[node[i]] >= 0 (a negative node: a row in a finished leaf); cell (p,
// k, b) is (p * d + k) * slots + b. `range` covers every added row. Every
// code must be below slots (the callers check: check_codes).
void split_cell_sums(const Eigen::Map<const pelm::BinCodes>& codes, const std::int32_t* node, const double* g,
                     const std::int32_t* wanted, std::int32_t n_wanted, std::int32_t slots, const SplitRange& range,
                     LevelHistograms& out);

// The largest code (-1 without any), and a check that throws
// std::invalid_argument for a code at or above slots.
std::int32_t largest_code(const Eigen::Map<const pelm::BinCodes>& codes);
void check_codes(const Eigen::Map<const pelm::BinCodes>& codes, std::int32_t slots);

// The same cells after moving every row by the previous level's decisions
// (node[i] and the mover's leaves and scores updated), in the same pass.
// Every code must be below slots: the caller checks, before, so that no
// row has moved when a call is refused.
void moved_split_cell_sums(const Eigen::Map<const pelm::BinCodes>& codes, std::int32_t* node, const RowMover& move,
                           const double* g, const std::int32_t* wanted, std::int32_t n_wanted, std::int32_t slots,
                           const SplitRange& range, LevelHistograms& out);

}  // namespace ostrel::distributed
