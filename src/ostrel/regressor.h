#pragma once
// Regression on raw scores: squared error (mean start, residual gradients) or,
// when `loss` is exactly "absolute_error", absolute error (upper-median start,
// sign gradients). With sample weights the start is the weighted mean, or the
// weighted median: the smallest value whose cumulative weight exceeds half the
// total (for unit weights the element of rank n/2).

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/ostrel_base.h"

namespace ostrel {

class OstrelRegressor : public OstrelBase {
public:
    explicit OstrelRegressor(OstrelConfig config);

    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) override;
    Eigen::VectorXd compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) override;
    // Mean squared error, or mean absolute error with the absolute loss.
    double validation_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                           const Eigen::VectorXd* sample_weight = nullptr) const override;

    // The raw scores are the prediction.
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;

private:
    bool absolute_loss() const;
};

}  // namespace ostrel
