#pragma once
// What a partition-tree build reads: its size limits, its split search and
// its seed. The geometry model derives one from its configuration; the
// boosting loop fills one per tree.

#include <cstdint>
#include <utility>
#include <vector>

namespace pelm {

// How a tree node chooses its split.
enum SplitStrategy : std::int32_t {
    BestSplit = 0,          // exhaustive: best gain over every feature and bin
    RandomPerFeature = 1,   // one random valid split per feature, best across features
};

// Where a searched node's histograms come from.
enum class HistogramRule : std::int32_t {
    // Summed from the node's rows, with sums of squares (the engine's rule).
    Direct,
    // Without sums of squares; the smaller child of a split summed from its
    // rows, the larger one its parent's minus the smaller's
    // (sibling_split_search.h). Gains round differently from Direct's.
    Subtract,
};

struct TreeParams {
    std::int32_t max_depth = 10;
    std::int32_t max_leaves = 50;
    // Below 1 every node may split, empty ones included (see check_tree_capacity).
    std::int32_t min_samples_leaf = 20;
    // Bins per continuous feature of the edges the tree grows by (recorded
    // with the tree).
    std::int32_t n_bins = 16;
    SplitStrategy split_strategy = BestSplit;
    HistogramRule histograms = HistogramRule::Direct;
    // Seeds the per-node draws of RandomPerFeature.
    std::int32_t random_state = 42;
    // Empty, or one entry per column of the grown rows: +1 (-1) refuses a
    // split on that column whose left side, the lower values, has the
    // larger (smaller) mean target (split_search.h). The leaf values of the
    // grown tree are not bounded here (monotone_leaves.h does that).
    std::vector<std::int8_t> monotone;
    // Record in each split where missing values go: the side the search
    // chose for a column with missing cells, the heavier side otherwise
    // (split_search.h). Off, every split sends them right.
    bool missing_directions = false;
    // Empty, or groups of columns of the grown rows that may appear together
    // on a path from the root (interaction_sets.h).
    std::vector<std::vector<std::int32_t>> interaction_groups;
};

// Largest tree a configuration may ask for when its leaf minimum is below 1
// (every node, empty ones included, then splits down to the depth limit).
inline constexpr std::int64_t kMaxFullTreeLeaves = std::int64_t{1} << 16;

// Throws std::invalid_argument when min_samples_leaf <= 0 and the full tree
// that the depth and leaf cap allow would exceed kMaxFullTreeLeaves leaves.
void check_tree_capacity(std::int32_t max_depth, std::int32_t max_leaves, std::int32_t min_samples_leaf);

// Throws std::invalid_argument unless `directions` is empty or holds -1, 0
// or 1 for each of the `columns` columns.
void check_monotone_directions(const std::vector<std::int8_t>& directions, std::int64_t columns);

// (max_leaves, min_samples_leaf) from the data size; the geometry model
// uses them in place of its configured ones when it auto-tunes.
std::pair<std::int32_t, std::int32_t> auto_tune_tree_params(std::int32_t n_samples, std::int32_t n_features,
                                                            bool partitioning);

}  // namespace pelm
