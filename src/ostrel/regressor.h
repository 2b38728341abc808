#pragma once
// Regression on raw scores: squared error (mean start, residual gradients) or,
// when `loss` is exactly "absolute_error", absolute error (upper-median start,
// sign gradients).

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/ostrel_base.h"

namespace ostrel {

class OstrelRegressor : public OstrelBase {
public:
    explicit OstrelRegressor(OstrelConfig config);

    double initial_prediction(const Eigen::VectorXd& y) override;
    Eigen::VectorXd compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) override;
    // Mean squared error, or mean absolute error with the absolute loss.
    double validation_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;

    // The raw scores are the prediction.
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;

private:
    bool absolute_loss() const;
};

}  // namespace ostrel
