#pragma once
// Class probabilities from raw scores: the one rule each classifier's
// predict_proba follows, also applied to the scores of part of an ensemble
// (round_range.h).

#include <Eigen/Core>

namespace ostrel {

// Log-odds F of the positive class: n x 2, columns 1 - p and p = sigmoid(F).
Eigen::MatrixXd binary_probabilities(const Eigen::VectorXd& F);

// Per-class logits, one row per row, to the softmax of each row in place
// (the row's largest logit subtracted first).
void softmax_rows(Eigen::MatrixXd& P);

}  // namespace ostrel
