#include "ostrel/round_trees.h"

#include "ostrel/training_block.h"

namespace ostrel {

std::int32_t tree_seed(Eigen::Index outputs, std::int32_t round, std::int32_t random_state, Eigen::Index k) {
    // Unsigned arithmetic wraps where signed overflow would be undefined. With 3 outputs and
    // random_state 42, round 2 gives seeds 48 to 50 and round 3 starts at 51, so neighbouring
    // rounds share none.
    const std::uint32_t seed = static_cast<std::uint32_t>(outputs) * static_cast<std::uint32_t>(round) +
                               static_cast<std::uint32_t>(random_state) + static_cast<std::uint32_t>(k);
    return static_cast<std::int32_t>(seed);
}

pelm::TreeParams round_tree_params(const OstrelConfig& config, std::int32_t round) {
    pelm::TreeParams p;
    p.max_depth = config.max_depth;
    // Depth 3 gives 16. The shift needs a non-negative depth, at most 29 for a 32-bit int.
    p.max_leaves = 2 << config.max_depth;
    p.min_samples_leaf = config.min_samples_leaf;
    p.n_bins = config.n_bins;
    p.split_strategy = pelm::RandomPerFeature;
    p.random_state = seed_plus(config.random_state, round);
    return p;
}

}  // namespace ostrel
