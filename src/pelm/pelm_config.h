#pragma once
// Configuration of a geometry model. Its partition tree's parameters are
// derived from it (PELM::tree_params).

#include <cstdint>
#include <string>

#include "pelm/generation_strategy.h"
#include "pelm/tree_params.h"

namespace pelm {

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
    std::int32_t partitioner = 0;
    GenerationStrategy generation_strategy = Epanechnikov;
};

}  // namespace pelm
