#include "ostrel/geometry_model_config.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "ostrel/training_block.h"

namespace ostrel {

std::string bandwidth_text(double bandwidth) {
    if (!(bandwidth > 0.0)) return "auto";  // also NaN
    // "%f" of the largest double has 309 integer digits, a point and six
    // decimals (an infinity prints as "inf").
    char buffer[400];
    const int length = std::snprintf(buffer, sizeof buffer, "%f", bandwidth);
    return std::string(buffer, static_cast<std::size_t>(length));
}

float single_precision_weight(double y_weight) {
    // Round to nearest overflows from the midpoint between the largest float
    // and 2^128 upwards; below it the conversion is the ordinary rounding.
    const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    if (y_weight >= overflow) return std::numeric_limits<float>::infinity();
    if (y_weight <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(y_weight);
}

pelm::PELMConfig geometry_model_config(const OstrelConfig& config, std::int32_t round) {
    pelm::PELMConfig c;
    c.max_leaves = config.pelm_n_partitions > 0 ? config.pelm_n_partitions : 50;
    c.min_samples_leaf = config.pelm_min_samples_leaf > 0 ? config.pelm_min_samples_leaf : 20;
    c.max_depth = 10;
    c.n_bins = 16;
    c.n_threads = 4;
    c.random_state = seed_plus(config.random_state, round);
    c.y_weight = single_precision_weight(config.y_weight);
    c.blend_cross_term = config.blend_cross_term;
    c.auto_tune = config.pelm_n_partitions <= 0;
    c.bandwidth = bandwidth_text(config.bandwidth);
    c.split_strategy = pelm::BestSplit;
    c.partitioner = partitioner_code(config.partitioner);
    c.generation_strategy = generation_strategy_code(config.generation_strategy);
    return c;
}

}  // namespace ostrel
