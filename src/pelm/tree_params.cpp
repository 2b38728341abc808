/*
 * Validates the limits of a tree build and derives limits from the data size. The two checks
 * either return silently or throw std::invalid_argument; the tuner is plain arithmetic and calls
 * neither of them.
 */
#include "pelm/tree_params.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace pelm {

void check_tree_capacity(std::int32_t max_depth, std::int32_t max_leaves, std::int32_t min_samples_leaf) {
    if (min_samples_leaf > 0) return;  // leaves hold rows: at most n of them
    // Every node splits until the depth or the leaf cap stops it.
    const std::int64_t depth_leaves =
        max_depth >= 62 ? INT64_MAX : (std::int64_t{1} << std::max<std::int32_t>(max_depth, 0));
    // The tighter limit decides: depth 20 allows 2^20 leaves, but max_leaves 50 brings that down
    // to 50, which passes. Depth 16 gives exactly 65536, still accepted. Depths from 62 up skip
    // the shift, which would leave the range of int64.
    const std::int64_t leaves = std::min<std::int64_t>(depth_leaves, std::max<std::int32_t>(max_leaves, 1));
    if (leaves > kMaxFullTreeLeaves) {
        throw std::invalid_argument(
            "min_samples_leaf " + std::to_string(min_samples_leaf) +
            " lets even empty nodes split, and a full tree of max_depth " + std::to_string(max_depth) +
            " would have " + std::to_string(leaves) + " leaves (at most " +
            std::to_string(kMaxFullTreeLeaves) + "); use min_samples_leaf >= 1 or max_depth <= 16");
    }
}

void check_monotone_directions(const std::vector<std::int8_t>& directions, std::int64_t columns) {
    if (directions.empty()) return;
    if (static_cast<std::int64_t>(directions.size()) != columns) {
        throw std::invalid_argument("monotone directions: " + std::to_string(directions.size()) + " for " +
                                    std::to_string(columns) + " columns");
    }
    for (const std::int8_t v : directions) {
        if (v < -1 || v > 1) {
            throw std::invalid_argument("monotone directions must be -1, 0 or 1, got " + std::to_string(v));
        }
    }
}

std::pair<std::int32_t, std::int32_t> auto_tune_tree_params(std::int32_t n_samples, std::int32_t n_features,
                                                            bool partitioning) {
    std::int32_t min_leaf;
    if (partitioning) {
        const std::int32_t t = 80 * n_features;
        // Ten features give t = 800 and a minimum of 266; the 5 is reached only when n_features is
        // zero or negative.
        min_leaf = t > 17 ? t / 3 : 5;
    } else {
        min_leaf = n_features + 2;
        const double root = std::sqrt(static_cast<double>(n_samples));
        // The larger of n_features + 2 and the root of n_samples wins: 10000 samples with 10
        // features give 100, not 12.
        if (root > static_cast<double>(min_leaf)) min_leaf = static_cast<std::int32_t>(root);
    }
    // A non-positive leaf minimum (only from nonsensical sizes) must not divide.
    const std::int32_t divisor = std::max<std::int32_t>(2 * min_leaf, 1);
    std::int32_t max_leaves = (3 * n_samples) / divisor;
    // Continuing with a minimum of 100, 30000 / 200 gives 150 leaves, inside the bounds. With 100
    // samples and 4 features, 300 / 20 gives 15, which is raised to 30.
    max_leaves = std::min<std::int32_t>(std::max<std::int32_t>(max_leaves, 30), 1500);
    return {max_leaves, min_leaf};
}

}  // namespace pelm
