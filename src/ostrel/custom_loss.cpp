/*
 * Adapts a caller's objective to the loss interface: every derivative passes through evaluate,
 * which checks the result and keeps it for the last targets and scores. Asking for gradients and
 * then hessians of the same pair therefore runs the objective once.
 */
#include "ostrel/custom_loss.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "ostrel/newton_leaves.h"

namespace ostrel {

void CustomLoss::evaluate(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    // Targets are recognised by address alone, so they must not change in place between calls with
    // equal scores. Sizes are compared first because Eigen's == needs equal shapes.
    if (seen_y_ == y.data() && seen_F_.size() == F.size() && seen_F_ == F) return;
    Eigen::VectorXd gradient;
    Eigen::VectorXd hessian;
    (*objective_)(y, F, gradient, hessian);
    if (gradient.size() != y.size() || hessian.size() != y.size()) {
        throw std::invalid_argument("the loss must return a gradient and a hessian of " + std::to_string(y.size()) +
                                    " entries each, got " + std::to_string(gradient.size()) + " and " +
                                    std::to_string(hessian.size()));
    }
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (!std::isfinite(gradient[i]) || !std::isfinite(hessian[i])) {
            throw std::invalid_argument("the loss returned a gradient or hessian that is NaN or infinite at row " +
                                        std::to_string(i));
        }
    }
    // The cache is replaced only after both checks pass, so a throw leaves the earlier pair and
    // its derivatives matching.
    gradient_ = std::move(gradient);
    hessian_ = std::move(hessian);
    seen_y_ = y.data();
    seen_F_ = F;
}

double CustomLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    double c = 0.0;
    for (int step = 0; step < 100; ++step) {
        const Eigen::VectorXd F = Eigen::VectorXd::Constant(y.size(), c);
        evaluate(y, F);
        double g = 0.0;
        double h = 0.0;
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            const double w = sample_weight != nullptr ? (*sample_weight)[i] : 1.0;
            g += w * gradient_[i];
            h += w * hessian_[i];
        }
        // A total hessian that is zero, negative or NaN gives no usable step, so the current
        // constant stands; with no rows that is 0.
        if (!(h > 0.0)) break;
        // For gradient F - y, hessian 1 and targets 1 and 3, the first step is -4 / 2 = -2, so c
        // becomes 2 and the next step is 0.
        const double move = g / h;
        c -= move;
        if (std::abs(move) <= 1e-12 * (1.0 + std::abs(c))) break;
    }
    return c;
}

Eigen::VectorXd CustomLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    evaluate(y, F);
    return -gradient_;
}

Eigen::VectorXd CustomLoss::hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    evaluate(y, F);
    return hessian_;
}

double CustomLoss::loss(const Eigen::VectorXd& /*y*/, const Eigen::VectorXd& /*F*/,
                        const Eigen::VectorXd* /*sample_weight*/) const {
    return std::numeric_limits<double>::quiet_NaN();
}

std::vector<double> CustomLoss::leaf_values(const LeafRows& rows) const {
    return newton_leaf_values(rows.leaf_of_row, rows.n_leaves, rows.g, hessians(rows.t, rows.F), rows.w,
                              rows.min_hessian, 1.0);
}

}  // namespace ostrel
