#pragma once
// The Tweedie loss of power p in (1, 2) on log-link raw scores (the
// regressor's loss "tweedie"), for amounts with exact zeros such as claims:
// the log-link rules (log_link_loss.h) of power p; unit deviance
// 2 (y^(2-p) / ((1-p)(2-p)) - y mu^(1-p) / (1-p) + mu^(2-p) / (2-p)).

#include "ostrel/log_link_loss.h"

namespace ostrel {

class TweedieLoss final : public LogLinkLoss {
public:
    explicit TweedieLoss(double power, const Eigen::VectorXd* y_val = nullptr)
        : LogLinkLoss(power, "tweedie", y_val) {}

protected:
    double deviance(double y, double mu) const override;
};

}  // namespace ostrel
