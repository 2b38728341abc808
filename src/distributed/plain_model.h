#pragma once
// Fills an unfitted regressor or binary classifier with trees grown outside
// the engine's loop (by the data-parallel fit), so that it is an ordinary
// fitted plain-path estimator: the binner's edges, one learner per round
// whose tree uses those edges as thresholds, and the base score.

#include <cstdint>
#include <vector>

#include "ostrel/ostrel_base.h"

namespace ostrel::distributed {

struct PlainTree {
    // Nodes in creation order (the root first, children in pairs).
    std::vector<std::int32_t> feature;
    std::vector<double> threshold;
    std::vector<std::int32_t> left;  // -1 for a leaf
    std::vector<double> value;       // a leaf's value
    std::vector<double> importances; // one per column, normalised as the engine does
};

// Throws std::invalid_argument on inconsistent input (edge lists, node
// links, feature indices); the estimator is then unchanged.
void install_plain_model(OstrelBase& estimator, std::int32_t n_train, double base_prediction,
                         std::int32_t n_bins, const std::vector<std::vector<double>>& edges,
                         const std::vector<bool>& is_binary, const std::vector<PlainTree>& trees,
                         double learning_rate);

}  // namespace ostrel::distributed
