/*
 * Supplies boosting with the pinball loss: the start score, pseudo-residuals, mean loss and leaf
 * values all use the same alpha_, so they aim at one quantile.
 */
#include "ostrel/quantile_loss.h"

#include "ostrel/mean_loss.h"
#include "ostrel/weighted_quantile.h"

namespace ostrel {

double QuantileLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    return weighted_quantile(y, sample_weight, alpha_);
}

Eigen::VectorXd QuantileLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    Eigen::VectorXd g(F.size());
    // A tie counts as not above: with alpha 0.9, y = 5 gives 0.9 at F = 3 but -0.1 at F = 5.
    for (Eigen::Index i = 0; i < F.size(); ++i) g[i] = y[i] > F[i] ? alpha_ : alpha_ - 1.0;
    return g;
}

double QuantileLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                          const Eigen::VectorXd* sample_weight) const {
    const double alpha = alpha_;
    return mean_loss(y, F, sample_weight, [alpha](double t, double f) {
        const double r = t - f;
        // Both branches are non-negative: with alpha 0.9, r = 2 costs 1.8 and r = -2 costs 0.2.
        return r >= 0.0 ? alpha * r : (alpha - 1.0) * r;
    });
}

std::vector<double> QuantileLoss::leaf_values(const LeafRows& rows) const {
    const double alpha = alpha_;
    return residual_leaf_values(rows, [alpha](WeightedResiduals& r) { return weighted_quantile_of(r, alpha); });
}

}  // namespace ostrel
