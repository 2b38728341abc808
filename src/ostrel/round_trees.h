#pragma once
// How a boosting round's trees grow: their size limits and split search,
// and the seed of each output's tree (the seed its node draws mix in,
// pelm::node_seed). The in-memory loop and the data-parallel fit grow their
// trees by these rules.

#include <cstdint>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "pelm/tree_params.h"

namespace ostrel {

// K x round + random_state + output, wrapping like int32 arithmetic would
// without overflowing. With one output: random_state + round.
std::int32_t tree_seed(Eigen::Index outputs, std::int32_t round, std::int32_t random_state, Eigen::Index k);

// The tree limits of round `round`: the configuration's depth, leaf minimum
// and bins, at most 2 << max_depth leaves, one random split per feature,
// seeded random_state + round.
pelm::TreeParams round_tree_params(const OstrelConfig& config, std::int32_t round);

}  // namespace ostrel
