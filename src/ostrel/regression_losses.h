#pragma once
// The regressor's losses by name: squared and absolute error, quantile,
// Huber and the log-link Poisson, Gamma and Tweedie losses, each in its own
// file (docs/losses.md lists their formulae).

#include <memory>

#include <Eigen/Core>

#include "ostrel/config_choices.h"
#include "ostrel/fit_options.h"
#include "ostrel/single_output_loss.h"

namespace ostrel {

// The loss `loss` with the parameters of `options` it reads, scoring
// held-out targets y_val (or null).
std::unique_ptr<SingleOutputLoss> make_regression_loss(RegressionLoss loss, const LossOptions& options,
                                                       const Eigen::VectorXd* y_val);

// Whether raw scores of `loss` are logs of the predicted means.
bool has_log_link(RegressionLoss loss);

}  // namespace ostrel
