/*
 * Turns raw scores into probabilities: a sigmoid for one log-odds column, a row-wise softmax for
 * several.
 */
#include "ostrel/class_probabilities.h"

#include <algorithm>
#include <cmath>

#include "ostrel/logistic_loss.h"

namespace ostrel {

Eigen::MatrixXd binary_probabilities(const Eigen::VectorXd& F) {
    Eigen::MatrixXd proba(F.size(), 2);
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        const double p = sigmoid(F[i]);
        proba(i, 0) = 1.0 - p;
        proba(i, 1) = p;
    }
    return proba;
}

void softmax_rows(Eigen::MatrixXd& P) {
    const Eigen::Index K = P.cols();
    if (K == 0) return;
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
        double top = P(i, 0);
        for (Eigen::Index k = 1; k < K; ++k) top = std::max(top, P(i, k));
        double sum = 0.0;
        for (Eigen::Index k = 0; k < K; ++k) {
            // With the row's largest logit subtracted, the largest exponential is 1, so none
            // overflows: logits 1000 and 999 give 1 and 0.368, then 0.731 and 0.269.
            P(i, k) = std::exp(P(i, k) - top);
            sum += P(i, k);
        }
        for (Eigen::Index k = 0; k < K; ++k) P(i, k) /= sum;
    }
}

}  // namespace ostrel
