#include "ostrel/quantile_loss.h"

#include <utility>
#include <vector>

#include "ostrel/mean_loss.h"
#include "ostrel/weighted_quantile.h"

namespace ostrel {

double QuantileLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    return weighted_quantile(y, sample_weight, alpha_);
}

Eigen::VectorXd QuantileLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    Eigen::VectorXd g(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) g[i] = y[i] > F[i] ? alpha_ : alpha_ - 1.0;
    return g;
}

double QuantileLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                          const Eigen::VectorXd* sample_weight) const {
    const double alpha = alpha_;
    return mean_loss(y, F, sample_weight, [alpha](double t, double f) {
        const double r = t - f;
        return r >= 0.0 ? alpha * r : (alpha - 1.0) * r;
    });
}

std::vector<double> QuantileLoss::leaf_values(const LeafRows& rows) const {
    std::vector<double> values;
    std::vector<std::pair<double, double>> residuals;
    for (const std::vector<Eigen::Index>& leaf : rows_of_leaves(rows.leaf_of_row, rows.n_leaves)) {
        residuals.clear();
        for (const Eigen::Index r : leaf) residuals.emplace_back(rows.t[r] - rows.F[r], rows.w ? (*rows.w)[r] : 1.0);
        values.push_back(leaf.empty() ? 0.0 : weighted_quantile_of(residuals, alpha_));
    }
    return values;
}

}  // namespace ostrel
