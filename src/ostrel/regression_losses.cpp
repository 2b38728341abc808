/*
 * Turns a loss code into a new loss object owned by the caller, and tells which codes predict on
 * the log scale. Both functions list the codes by hand, so they have to be kept in step.
 */
#include "ostrel/regression_losses.h"

#include "ostrel/absolute_error_loss.h"
#include "ostrel/gamma_loss.h"
#include "ostrel/huber_loss.h"
#include "ostrel/poisson_loss.h"
#include "ostrel/quantile_loss.h"
#include "ostrel/squared_error_loss.h"
#include "ostrel/tweedie_loss.h"

namespace ostrel {

std::unique_ptr<SingleOutputLoss> make_regression_loss(RegressionLoss loss, const LossOptions& options,
                                                       const Eigen::VectorXd* y_val) {
    switch (loss) {
        case RegressionLoss::AbsoluteError: return std::make_unique<AbsoluteErrorLoss>(y_val);
        case RegressionLoss::Quantile: return std::make_unique<QuantileLoss>(options.alpha, y_val);
        case RegressionLoss::Huber: return std::make_unique<HuberLoss>(options.huber_delta, options.alpha, y_val);
        case RegressionLoss::Poisson: return std::make_unique<PoissonLoss>(y_val);
        case RegressionLoss::Gamma: return std::make_unique<GammaLoss>(y_val);
        case RegressionLoss::Tweedie: return std::make_unique<TweedieLoss>(options.power, y_val);
        // Squared error shares the return after the switch, which also catches a value outside the
        // enumerators, so the result is never null.
        case RegressionLoss::SquaredError: break;
    }
    return std::make_unique<SquaredErrorLoss>(y_val);
}

bool has_log_link(RegressionLoss loss) {
    // A log-link loss left out of this list would have its raw scores taken for means.
    return loss == RegressionLoss::Poisson || loss == RegressionLoss::Gamma || loss == RegressionLoss::Tweedie;
}

}  // namespace ostrel
