#pragma once
// Regression on raw scores. The loss is the fit options' (fit_options.h,
// regression_losses.h) when they name one; otherwise the configuration's read
// leniently: absolute error (absolute_error_loss.h) when `loss` is exactly
// "absolute_error", squared error (squared_error_loss.h) for any other name.

#include <memory>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/ostrel_base.h"

namespace ostrel {

class OstrelRegressor : public OstrelBase {
public:
    explicit OstrelRegressor(OstrelConfig config);

    // The raw scores are the prediction (the logs of the predicted means for
    // a log-link loss).
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;

protected:
    std::unique_ptr<SingleOutputLoss> make_loss(const Eigen::VectorXd* y_val) const override;
    std::unique_ptr<SingleOutputLoss> make_fit_loss(const Eigen::VectorXd* y_val,
                                                    const FitOptions& options) const override;
};

}  // namespace ostrel
