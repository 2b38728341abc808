#pragma once
// The binary classifier's logistic loss on log-odds raw scores; labels are
// 0.0 / 1.0 and a row counts as positive when its target exceeds 0.5.
// Scores start at the clamped log-odds of the (weighted) mean label (a NaN
// mean takes the upper clamp); pseudo-residuals are y - sigma(F), hessians
// sigma(F) (1 - sigma(F)), both times pos_weight on positive rows unless it
// is exactly 1; resampled rows' targets are g + sigma(F).

#include <cmath>

#include "ostrel/single_output_loss.h"

namespace ostrel {

// 1 / (exp(-F) + 1), in exactly this form.
inline double sigmoid(double F) { return 1.0 / (std::exp(-F) + 1.0); }
// The logistic loss's hessian p (1 - p) at raw score F, times `weight` when
// the row's target t is positive (t > 0.5) and the weight is not exactly 1:
// weighted as the pseudo-residual of that row is.
inline double weighted_logistic_hessian(double F, double t, double weight) {
    const double p = sigmoid(F);
    const double h = p * (1.0 - p);
    return (!(weight == 1.0) && t > 0.5) ? h * weight : h;
}

class LogisticLoss final : public SingleOutputLoss {
public:
    explicit LogisticLoss(double pos_weight, const Eigen::VectorXd* y_val = nullptr)
        : SingleOutputLoss(y_val), pos_weight_(pos_weight) {}

    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const override;
    Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    bool has_hessians() const override { return true; }
    Eigen::VectorXd hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    void gradients_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& g) const override;
    void hessians_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& h) const override;
    Eigen::VectorXd targets(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const override;
    // Into [0, 1].
    void clip_soft_targets(Columns& T, Eigen::Index from) const override;
    // Mean logistic loss, positive rows weighted by pos_weight.
    double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                const Eigen::VectorXd* sample_weight = nullptr) const override;

private:
    double pos_weight_;
};

}  // namespace ostrel
