/*
 * Chooses the regressor's loss and returns raw scores as predictions. A fit enters through
 * make_fit_loss, which falls back to the configured loss when the options name none.
 */
#include "ostrel/regressor.h"

#include <utility>

#include "ostrel/config_choices.h"
#include "ostrel/regression_losses.h"

namespace ostrel {

OstrelRegressor::OstrelRegressor(OstrelConfig cfg) : OstrelBase(std::move(cfg)) {}

std::unique_ptr<SingleOutputLoss> OstrelRegressor::make_loss(const Eigen::VectorXd* y_val) const {
    // Default LossOptions are used here, so parameters set in the fit options count only when
    // those options also name the loss.
    return make_regression_loss(regression_loss_code(config().loss), LossOptions(), y_val);
}

std::unique_ptr<SingleOutputLoss> OstrelRegressor::make_fit_loss(const Eigen::VectorXd* y_val,
                                                                 const FitOptions& options) const {
    if (!options.loss.loss) return make_loss(y_val);
    return make_regression_loss(*options.loss.loss, options.loss, y_val);
}

Eigen::VectorXd OstrelRegressor::predict(const Eigen::MatrixXd& X) const { return predict_raw(X); }

}  // namespace ostrel
