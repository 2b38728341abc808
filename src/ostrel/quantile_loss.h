#pragma once
// The pinball loss of level alpha on raw scores (the regressor's loss
// "quantile"): a row's loss is alpha (y - F) when y >= F and (1 - alpha)
// (F - y) otherwise, so its minimiser is the alpha-quantile of y. No
// hessians.
//
// Scores start at the weighted alpha-quantile of y (weighted_quantile.h);
// pseudo-residuals are alpha where y > F and alpha - 1 elsewhere; a leaf
// takes the weighted alpha-quantile of its rows' residuals t - F; resampled
// rows' targets are g + F (the sign-like pseudo-residuals have no inverse).
// Its fits stay off the geometry path: resampling on two-valued
// pseudo-residuals, and keeping rows at rates that differ by region, moves
// the quantile the leaves estimate (on real tables the held-out pinball
// loss rose by a fifth over the plain path and the coverage of the 0.9
// level fell to 0.79).

#include "ostrel/single_output_loss.h"

namespace ostrel {

class QuantileLoss final : public SingleOutputLoss {
public:
    explicit QuantileLoss(double alpha, const Eigen::VectorXd* y_val = nullptr)
        : SingleOutputLoss(y_val), alpha_(alpha) {}

    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const override;
    Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    // Mean pinball loss.
    double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                const Eigen::VectorXd* sample_weight = nullptr) const override;
    std::vector<double> leaf_values(const LeafRows& rows) const override;
    bool resamples() const override { return false; }

private:
    double alpha_;
};

}  // namespace ostrel
