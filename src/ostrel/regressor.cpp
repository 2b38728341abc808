#include "ostrel/regressor.h"

#include <utility>

#include "ostrel/absolute_error_loss.h"
#include "ostrel/config_choices.h"
#include "ostrel/squared_error_loss.h"

namespace ostrel {

OstrelRegressor::OstrelRegressor(OstrelConfig cfg) : OstrelBase(std::move(cfg)) {}

std::unique_ptr<SingleOutputLoss> OstrelRegressor::make_loss(const Eigen::VectorXd* y_val) const {
    switch (regression_loss_code(config().loss)) {
        case RegressionLoss::AbsoluteError: return std::make_unique<AbsoluteErrorLoss>(y_val);
        case RegressionLoss::SquaredError: break;
    }
    return std::make_unique<SquaredErrorLoss>(y_val);
}

Eigen::VectorXd OstrelRegressor::predict(const Eigen::MatrixXd& X) const { return predict_raw(X); }

}  // namespace ostrel
