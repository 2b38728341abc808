#pragma once
// What a partition-tree build reads: its size limits, its split search and
// its seed. The geometry model derives one from its configuration; the
// boosting loop fills one per tree.

#include <cstdint>

namespace pelm {

// How a tree node chooses its split.
enum SplitStrategy : std::int32_t {
    BestSplit = 0,          // exhaustive: best gain over every feature and bin
    RandomPerFeature = 1,   // one random valid split per feature, best across features
};

struct TreeParams {
    std::int32_t max_depth = 10;
    std::int32_t max_leaves = 50;
    // Below 1 every node may split, empty ones included (see check_tree_capacity).
    std::int32_t min_samples_leaf = 20;
    // Bins per continuous feature when the tree computes its own edges.
    std::int32_t n_bins = 16;
    SplitStrategy split_strategy = BestSplit;
    // Seeds the per-node draws of RandomPerFeature.
    std::int32_t random_state = 42;
};

}  // namespace pelm
