/*
 * Squared error expressed through shared helpers for the weighted mean and the held-out loss, with
 * residuals y - F computed in parallel for large inputs. The returning form of the gradients
 * delegates to the in-place one.
 */
#include "ostrel/squared_error_loss.h"

#include "ostrel/class_priors.h"
#include "ostrel/held_out.h"
#include "pelm/parallel.h"

namespace ostrel {

double SquaredErrorLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    return weighted_mean(y, sample_weight);
}

Eigen::VectorXd SquaredErrorLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    Eigen::VectorXd g;
    SquaredErrorLoss::gradients_into(y, F, g);  // not the override of a derived loss
    return g;
}

void SquaredErrorLoss::gradients_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& g) const {
    const Eigen::Index n = F.size();
    // Sizing comes before the parallel part, because the ranges write straight into g; each entry
    // depends on its own row alone, so the split can't change the result.
    g.resize(n);
    pelm::parallel_ranges(n, pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
        for (Eigen::Index i = b; i < e; ++i) g[i] = y[i] - F[i];
    });
}

double SquaredErrorLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                              const Eigen::VectorXd* sample_weight) const {
    return squared_error_loss(y, F, sample_weight);
}

}  // namespace ostrel
