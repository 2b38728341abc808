#pragma once
// Regression on raw scores: squared error (squared_error_loss.h) or, when
// `loss` is exactly "absolute_error", absolute error (absolute_error_loss.h);
// any other name is squared error.

#include <memory>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/ostrel_base.h"

namespace ostrel {

class OstrelRegressor : public OstrelBase {
public:
    explicit OstrelRegressor(OstrelConfig config);

    // The raw scores are the prediction.
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;

protected:
    std::unique_ptr<SingleOutputLoss> make_loss(const Eigen::VectorXd* y_val) const override;
};

}  // namespace ostrel
