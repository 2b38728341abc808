/*
 * Supplies the logistic loss's start score, derivatives and targets row by row, and leaves the
 * prior's log-odds and the mean loss to shared helpers. Gradients and hessians must weight the
 * same rows, as together they describe one loss.
 */
#include "ostrel/logistic_loss.h"

#include "ostrel/class_priors.h"
#include "ostrel/held_out.h"

namespace ostrel {

double LogisticLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    return class_prior_logit(weighted_mean(y, sample_weight), NanShare::Upper);
}

Eigen::VectorXd LogisticLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    const Eigen::Index n = F.size();
    Eigen::VectorXd g(n);
    for (Eigen::Index i = 0; i < n; ++i) g[i] = y[i] - sigmoid(F[i]);
    // Same condition as in weighted_logistic_hessian: at y = 1, F = 0 and weight 3, g is 1.5 and h
    // is 0.75.
    if (!(pos_weight_ == 1.0)) {
        for (Eigen::Index i = 0; i < n; ++i) {
            if (y[i] > 0.5) g[i] *= pos_weight_;
        }
    }
    return g;
}

Eigen::VectorXd LogisticLoss::hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    const Eigen::Index n = F.size();
    Eigen::VectorXd h(n);
    for (Eigen::Index i = 0; i < n; ++i) h[i] = weighted_logistic_hessian(F[i], y[i], pos_weight_);
    return h;
}

Eigen::VectorXd LogisticLoss::targets(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
    Eigen::VectorXd t(g.size());
    // The sum is not clamped to [0, 1]: g = 0.8 at F = 0 gives 1.3.
    for (Eigen::Index i = 0; i < g.size(); ++i) t[i] = g[i] + sigmoid(F[i]);
    return t;
}

double LogisticLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                          const Eigen::VectorXd* sample_weight) const {
    return logistic_loss(y, F, pos_weight_, sample_weight);
}

}  // namespace ostrel
