/*
 * Computes the start score, pseudo-residuals, loss and leaf values for a residual loss with a
 * threshold. Gradients, loss and leaf values each ask delta() for it on the rows they are given,
 * so unless it is fixed it moves with the scores.
 */
#include "ostrel/huber_loss.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "ostrel/mean_loss.h"
#include "ostrel/weighted_quantile.h"

namespace ostrel {

namespace {

double clip(double r, double delta) { return std::clamp(r, -delta, delta); }

// The leaf value of residuals r (with their weights): their median m plus
// the mean of r - m clipped to [-delta, delta].
double huber_leaf(WeightedResiduals& residuals, double delta) {
    // The quantile call could reorder the vector it is given, so the sums run over a copy.
    const WeightedResiduals kept = residuals;
    const double median = weighted_quantile_of(residuals, 0.5);
    double total = 0.0;
    for (const auto& entry : kept) total += entry.second;
    // Without a positive total weight each row counts once, which avoids dividing by zero.
    const bool weighted = total > 0.0;
    // Residuals 0, 1 and 10 with equal weights and delta 2 deviate from their median 1 by -1, 0
    // and 9 (clipped to 2), so the leaf gets 1 + 1/3.
    double sum = 0.0;
    for (const auto& [r, w] : kept) sum += (weighted ? w : 1.0) * clip(r - median, delta);
    return median + sum / (weighted ? total : static_cast<double>(kept.size()));
}

}  // namespace

double HuberLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    return weighted_quantile(y, sample_weight, 0.5);
}

double HuberLoss::delta(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    if (delta_) return *delta_;
    std::vector<double> absolute(static_cast<std::size_t>(F.size()));
    for (Eigen::Index i = 0; i < F.size(); ++i) absolute[static_cast<std::size_t>(i)] = std::abs(y[i] - F[i]);
    return quantile_of(absolute, alpha_);
}

Eigen::VectorXd HuberLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    const double d = delta(y, F);
    Eigen::VectorXd g(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) g[i] = clip(y[i] - F[i], d);
    return g;
}

double HuberLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                       const Eigen::VectorXd* sample_weight) const {
    const double d = delta(y, F);
    return mean_loss(y, F, sample_weight, [d](double t, double f) {
        const double r = std::abs(t - f);
        return r <= d ? 0.5 * r * r : d * (r - 0.5 * d);
    });
}

std::vector<double> HuberLoss::leaf_values(const LeafRows& rows) const {
    // One threshold, taken over all the rows, serves every leaf.
    const double d = delta(rows.t, rows.F);
    return residual_leaf_values(rows, [d](WeightedResiduals& r) { return huber_leaf(r, d); });
}

}  // namespace ostrel
