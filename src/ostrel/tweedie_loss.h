#pragma once
// The Tweedie loss of power p in (1, 2) on log-link raw scores (the
// regressor's loss "tweedie"), for amounts with exact zeros such as claims:
// the log-link loss of that power (log_link_loss.h).

#include "ostrel/log_link_loss.h"

namespace ostrel {

class TweedieLoss final : public LogLinkLoss {
public:
    explicit TweedieLoss(double power, const Eigen::VectorXd* y_val = nullptr)
        : LogLinkLoss(power, "tweedie", y_val) {}
};

}  // namespace ostrel
