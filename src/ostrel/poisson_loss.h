#pragma once
// The Poisson loss on log-link raw scores (the regressor's loss "poisson"),
// for counts: the log-link rules (log_link_loss.h) of power 1, pseudo-
// residuals y - mu and hessians mu; unit deviance 2 (y log(y / mu) - y + mu)
// (y log y = 0 at y = 0).

#include "ostrel/log_link_loss.h"

namespace ostrel {

class PoissonLoss final : public LogLinkLoss {
public:
    explicit PoissonLoss(const Eigen::VectorXd* y_val = nullptr) : LogLinkLoss(1.0, "poisson", y_val) {}

protected:
    double deviance(double y, double mu) const override;
};

}  // namespace ostrel
