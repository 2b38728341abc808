#pragma once
// The Gamma loss on log-link raw scores (the regressor's loss "gamma"), for
// positive costs and durations: the log-link loss of power 2
// (log_link_loss.h), with pseudo-residuals y / mu - 1, hessians y / mu and
// unit deviance 2 (log(mu / y) + y / mu - 1). Targets must be > 0.
//
// Gamma fits keep to the plain path: a resampled row's target is rebuilt as
// (g + 1) mu from an interpolated pseudo-residual, which can reach 0, where
// the deviance is undefined; on real tables the geometry path cost it
// several times what it costs squared error.

#include "ostrel/log_link_loss.h"

namespace ostrel {

struct GammaLoss final : LogLinkLoss {
    explicit GammaLoss(const Eigen::VectorXd* y_val = nullptr) : LogLinkLoss(2.0, "gamma", y_val) {}
    bool resamples() const override { return false; }
};

}  // namespace ostrel
