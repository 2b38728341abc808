/*
 * Turns labels into starting log-odds: weighted_mean gives a share, clamp_class_share keeps it off
 * 0 and 1, and class_prior_logit takes the logarithm. The matrix versions do this column by
 * column.
 */
#include "ostrel/class_priors.h"

#include <cmath>

namespace ostrel {

double weighted_mean(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::VectorXd* sample_weight) {
    const Eigen::Index n = y.size();
    double total = 0.0;
    if (sample_weight != nullptr) {
        for (Eigen::Index i = 0; i < n; ++i) total += (*sample_weight)[i];
    }
    double sum = 0.0;
    // A zero, negative or NaN total fails this test and falls through to the plain mean, which is
    // 0 / 0, NaN, without rows.
    if (total > 0.0) {
        for (Eigen::Index i = 0; i < n; ++i) sum += (*sample_weight)[i] * y[i];
        return sum / total;
    }
    for (Eigen::Index i = 0; i < n; ++i) sum += y[i];
    return sum / static_cast<double>(n);
}

double clamp_class_share(double p, NanShare nan) {
    constexpr double kLow = 1e-7;
    constexpr double kHigh = 0.9999999;
    // Tested first: NaN also fails the next comparison and would land on the lower clamp whatever
    // `nan` says.
    if (std::isnan(p)) return nan == NanShare::Upper ? kHigh : kLow;
    if (!(p > kLow)) return kLow;
    return p > kHigh ? kHigh : p;
}

double class_prior_logit(double p, NanShare nan) {
    p = clamp_class_share(p, nan);
    // A share of 0.25 gives ln(0.25 / 0.75), about -1.1; a share of 0 is clamped to 1e-7 and gives
    // about -16.1, not minus infinity.
    return std::log(p / (1.0 - p));
}

Eigen::VectorXd class_shares(const Eigen::MatrixXd& Y, const Eigen::VectorXd* sample_weight) {
    Eigen::VectorXd shares(Y.cols());
    for (Eigen::Index k = 0; k < Y.cols(); ++k) shares[k] = weighted_mean(Y.col(k), sample_weight);
    return shares;
}

Eigen::VectorXd class_prior_logits(const Eigen::MatrixXd& Y, const Eigen::VectorXd* sample_weight) {
    const Eigen::VectorXd shares = class_shares(Y, sample_weight);
    Eigen::VectorXd logits(shares.size());
    for (Eigen::Index k = 0; k < shares.size(); ++k) logits[k] = class_prior_logit(shares[k]);
    return logits;
}

}  // namespace ostrel
