/*
 * Evaluates the start score, derivatives, targets and deviance of losses on log-scale scores, with
 * a single power selecting the formulas. Derivatives and targets go through per_row, which
 * exponentiates each score once; the loss exponentiates inside its mean. Leaf values recompute the
 * hessians but take the gradients from the rows, so both must belong to the same scores.
 */
#include "ostrel/log_link_loss.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ostrel/class_priors.h"
#include "ostrel/mean_loss.h"
#include "ostrel/newton_leaves.h"

namespace ostrel {

namespace {

// rule(a_i, mu_i) for every row, mu = exp(F).
template <typename Rule>
Eigen::VectorXd per_row(const Eigen::VectorXd& a, const Eigen::VectorXd& F, const Rule& rule) {
    // The length comes from F, so a needs at least as many entries.
    Eigen::VectorXd out(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) out[i] = rule(a[i], std::exp(F[i]));
    return out;
}

}  // namespace

double LogLinkLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    // The floor keeps the log finite: a zero mean starts at log(1e-10), about -23.
    return std::log(std::max(weighted_mean(y, sample_weight), kMinMean));
}

Eigen::VectorXd LogLinkLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    const double p = power_;
    return per_row(y, F, [p](double t, double mu) { return t * std::pow(mu, 1.0 - p) - std::pow(mu, 2.0 - p); });
}

Eigen::VectorXd LogLinkLoss::hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    const double p = power_;
    // This is minus the derivative of the gradient in F. For p in [1, 2] and t >= 0 neither term
    // is negative. With p = 1.5, t = 8 and mu = 4 the gradient is 4 - 2 = 2 and the hessian 1 + 2
    // = 3.
    return per_row(y, F, [p](double t, double mu) {
        return (2.0 - p) * std::pow(mu, 2.0 - p) - (1.0 - p) * t * std::pow(mu, 1.0 - p);
    });
}

Eigen::VectorXd LogLinkLoss::targets(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
    const double p = power_;
    // Undoes the gradient: r = 2 at mu = 4 and p = 1.5 gives 2 * 2 + 4 = 8.
    return per_row(g, F, [p](double r, double mu) { return std::max(r * std::pow(mu, p - 1.0) + mu, 0.0); });
}

double LogLinkLoss::deviance(double y, double mu) const {
    const double p = power_;
    // Powers 1 and 2 need their own forms because the general one divides by 1 - p and 2 - p.
    if (p == 1.0) return 2.0 * ((y > 0.0 ? y * std::log(y / mu) : 0.0) - y + mu);
    if (p == 2.0) return 2.0 * (std::log(mu / y) + y / mu - 1.0);
    const double y_term = y > 0.0 ? std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) : 0.0;
    return 2.0 * (y_term - y * std::pow(mu, 1.0 - p) / (1.0 - p) + std::pow(mu, 2.0 - p) / (2.0 - p));
}

double LogLinkLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                         const Eigen::VectorXd* sample_weight) const {
    return mean_loss(y, F, sample_weight, [this](double t, double f) { return deviance(t, std::exp(f)); });
}

std::vector<double> LogLinkLoss::leaf_values(const LeafRows& rows) const {
    // The hessians go in unweighted, since the weights are passed separately.
    return newton_leaf_values(rows.leaf_of_row, rows.n_leaves, rows.g, hessians(rows.t, rows.F), rows.w,
                              rows.min_hessian, 1.0);
}

void LogLinkLoss::check_targets(const Eigen::VectorXd& y, const char* what, bool training) const {
    const bool zero = power_ < 2.0;
    bool positive = false;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        // The negated test also rejects NaN, which fails both comparisons.
        if (!(y[i] > 0.0 || (zero && y[i] == 0.0))) {
            std::ostringstream msg;
            msg << "the " << name_ << " loss needs " << what << (zero ? " >= 0" : " > 0") << ", got " << what
                << "[" << i << "] = " << y[i];
            throw std::invalid_argument(msg.str());
        }
        positive = positive || y[i] > 0.0;
    }
    if (training && !positive) {
        throw std::invalid_argument(std::string("the ") + name_ + " loss needs some " + what + " > 0, got none");
    }
}

}  // namespace ostrel
