#pragma once
// The Gamma loss on log-link raw scores (the regressor's loss "gamma"), for
// positive costs and durations: the log-link rules (log_link_loss.h) of
// power 2, pseudo-residuals y / mu - 1 and hessians y / mu; unit deviance
// 2 (log(mu / y) + y / mu - 1). Targets must be > 0.

#include "ostrel/log_link_loss.h"

namespace ostrel {

class GammaLoss final : public LogLinkLoss {
public:
    explicit GammaLoss(const Eigen::VectorXd* y_val = nullptr) : LogLinkLoss(2.0, "gamma", y_val) {}

protected:
    double deviance(double y, double mu) const override;
};

}  // namespace ostrel
