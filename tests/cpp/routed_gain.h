#pragma once
// The gain of a split of one node's rows, recomputed from the rows a split
// sends left: the reference the split-search tests compare the kernels'
// gains with.

#include <cstdint>
#include <vector>

#include "pelm/split_search.h"

namespace test_data {

// split_gain_of_sums over rows (weights w, or unit rows), the left side
// those for which goes_left(row) holds; *left_rows, when given, counts them.
template <typename GoesLeft>
double routed_gain(const std::vector<std::int32_t>& rows, const std::vector<double>& y, const std::vector<double>& w,
                   bool weighted, const GoesLeft& goes_left, std::int64_t* left_rows = nullptr) {
    double S = 0, W = 0, SL = 0, WL = 0;
    std::int64_t L = 0;
    for (const std::int32_t r : rows) {
        const double wr = weighted ? w[static_cast<std::size_t>(r)] : 1.0;
        S += wr * y[static_cast<std::size_t>(r)];
        W += wr;
        if (goes_left(r)) {
            SL += wr * y[static_cast<std::size_t>(r)];
            WL += wr;
            ++L;
        }
    }
    if (left_rows) *left_rows = L;
    return pelm::split_gain_of_sums(S, W, SL, WL);
}

}  // namespace test_data
