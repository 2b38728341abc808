/*
 * Turns raw scores into the start value, pseudo-residuals, hessians, targets and held-out loss of
 * two-class boosting. The by-value gradient and hessian methods wrap the _into forms, which fill a
 * caller's buffer over parallel index ranges. The methods here read pos_weight_ but never change
 * it, and gradients and hessians apply it to the same rows.
 */
#include "ostrel/logistic_loss.h"

#include "ostrel/soft_targets.h"

#include "ostrel/class_priors.h"
#include "ostrel/held_out.h"
#include "pelm/parallel.h"

namespace ostrel {

double LogisticLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    return class_prior_logit(weighted_mean(y, sample_weight), NanShare::Upper);
}

// Every row's value is its own, so the rows are split across the engine's
// threads without changing a bit.
Eigen::VectorXd LogisticLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    Eigen::VectorXd g;
    LogisticLoss::gradients_into(y, F, g);  // not the override of a derived loss
    return g;
}

void LogisticLoss::gradients_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& g) const {
    const Eigen::Index n = F.size();
    // Eigen keeps the existing storage when the size is unchanged, so a buffer reused across calls
    // is not reallocated.
    g.resize(n);
    const bool weighted = !(pos_weight_ == 1.0);
    pelm::parallel_ranges(n, pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
            g[i] = y[i] - sigmoid(F[i]);
            // With y = 1, F = 0 and pos_weight 3, g is 0.5 * 3 = 1.5 and the hessian 0.25 * 3 =
            // 0.75, so their ratio stays 2.
            if (weighted && y[i] > 0.5) g[i] *= pos_weight_;
        }
    });
}

Eigen::VectorXd LogisticLoss::hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    Eigen::VectorXd h;
    LogisticLoss::hessians_into(y, F, h);
    return h;
}

void LogisticLoss::hessians_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& h) const {
    const Eigen::Index n = F.size();
    h.resize(n);
    pelm::parallel_ranges(n, pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) h[i] = weighted_logistic_hessian(F[i], y[i], pos_weight_);
    });
}

Eigen::VectorXd LogisticLoss::targets(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
    Eigen::VectorXd t(g.size());
    // A weighted residual can push this outside [0, 1]: g = 1.5 at F = 0 gives 2.
    for (Eigen::Index i = 0; i < g.size(); ++i) t[i] = g[i] + sigmoid(F[i]);
    return t;
}

void LogisticLoss::clip_soft_targets(Columns& T, Eigen::Index from) const { clip_to_unit(T[0], from); }

double LogisticLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                          const Eigen::VectorXd* sample_weight) const {
    return logistic_loss(y, F, pos_weight_, sample_weight);
}

}  // namespace ostrel
