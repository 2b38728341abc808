#pragma once
// Configuration of a geometry model. Its partition tree's parameters are
// derived from it (PELM::tree_params).

#include <cstdint>
#include <string>

#include "pelm/generation_strategy.h"
#include "pelm/tree_params.h"

namespace pelm {

// How a geometry model builds the synthetic target its partition tree splits
// on (the values are those of the model format).
enum class Partitioner : std::int32_t {
    // Pairwise products of the whitened columns (their row sum beyond 50 columns).
    Pairwise = 0,
    Dorn = 1,
    // The row sum of the whitened columns.
    RowSum = 2,
    Pyramid = 3,
};

struct PELMConfig {
    std::int32_t max_leaves = 50;
    std::int32_t min_samples_leaf = 20;
    std::int32_t max_depth = 10;
    std::int32_t n_bins = 16;
    std::int32_t n_threads = 4;
    std::int32_t random_state = 42;
    float y_weight = 0.0f;
    bool blend_cross_term = false;
    bool auto_tune = false;
    std::string bandwidth = "auto";
    SplitStrategy split_strategy = BestSplit;
    Partitioner partitioner = Partitioner::Pairwise;
    GenerationStrategy generation_strategy = Epanechnikov;
};

}  // namespace pelm
