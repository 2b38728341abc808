#pragma once
// The Poisson loss on log-link raw scores (the regressor's loss "poisson"),
// for counts: the log-link loss of power 1 (log_link_loss.h), with
// pseudo-residuals y - mu, hessians mu and unit deviance
// 2 (y log(y / mu) - y + mu).

#include "ostrel/log_link_loss.h"

namespace ostrel {

struct PoissonLoss final : LogLinkLoss {
    explicit PoissonLoss(const Eigen::VectorXd* y_val = nullptr) : LogLinkLoss(1.0, "poisson", y_val) {}
};

}  // namespace ostrel
