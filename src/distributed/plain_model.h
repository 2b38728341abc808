#pragma once
// Fills an unfitted estimator with trees grown outside the engine's loop (by
// the data-parallel fit), so that it is an ordinary fitted plain-path
// estimator: the binner's edges, one learner per round (per class of a
// multiclass estimator) whose tree uses those edges as thresholds, and the
// base score(s).

#include <cstdint>
#include <vector>

#include "ostrel/multiclass_classifier.h"
#include "ostrel/ostrel_base.h"

namespace ostrel::distributed {

struct PlainTree {
    // Nodes in creation order (the root first, children in pairs).
    std::vector<std::int32_t> feature;
    std::vector<double> threshold;
    std::vector<std::int32_t> left;  // -1 for a leaf
    std::vector<double> value;       // a leaf's value
    std::vector<double> importances; // one per column, normalised as the engine does
    std::vector<double> covers;      // rows that reached each node, or empty
};

// Throws std::invalid_argument on inconsistent input (edge lists, node
// links, feature indices); the estimator is then unchanged.
void install_plain_model(OstrelBase& estimator, std::int32_t n_train, double base_prediction,
                         std::int32_t n_bins, const std::vector<std::vector<double>>& edges,
                         const std::vector<bool>& is_binary, const std::vector<PlainTree>& trees,
                         double learning_rate);

// The multiclass form: class_trees[k] are the trees of class k in round
// order (every class the same count), bases[k] its initial logit. Class
// weights are all ones; the model keeps no training-row scores.
void install_plain_multiclass(OstrelMulticlassClassifier& estimator, std::int32_t n_train,
                              const std::vector<double>& bases, std::int32_t n_bins,
                              const std::vector<std::vector<double>>& edges, const std::vector<bool>& is_binary,
                              const std::vector<std::vector<PlainTree>>& class_trees, double learning_rate);

}  // namespace ostrel::distributed
