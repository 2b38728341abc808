#pragma once
// The Huber loss on raw scores (the regressor's loss "huber"): a row's loss
// is r^2 / 2 for residuals |r| <= delta and delta (|r| - delta / 2) beyond,
// quadratic near the scores and linear in the tails. No hessians.
//
// delta is the given huber_delta, or, without one, the alpha-quantile of
// the absolute residuals |t - F| of the rows at hand (the round's rows for
// pseudo-residuals and leaf values, the held-out rows for their loss).
// Scores start at the weighted median of y; pseudo-residuals are the
// residuals clipped to [-delta, delta]; a leaf takes the weighted median m of
// its rows' residuals plus the weighted mean of their deviations from m,
// clipped to [-delta, delta]; resampled rows' targets are g + F.

#include <optional>

#include "ostrel/single_output_loss.h"

namespace ostrel {

class HuberLoss final : public SingleOutputLoss {
public:
    HuberLoss(std::optional<double> delta, double alpha, const Eigen::VectorXd* y_val = nullptr)
        : SingleOutputLoss(y_val), delta_(delta), alpha_(alpha) {}

    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const override;
    Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    // Mean Huber loss.
    double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                const Eigen::VectorXd* sample_weight = nullptr) const override;
    std::vector<double> leaf_values(const LeafRows& rows) const override;

    // The threshold of rows with targets y at scores F.
    double delta(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const;

private:
    std::optional<double> delta_;
    double alpha_;
};

}  // namespace ostrel
