#pragma once
// Binary classification with the logistic loss on log-odds raw scores; labels
// are 0.0 / 1.0 and a row counts as positive when its target exceeds 0.5.
// `pos_class_weight` scales the pseudo-residuals (and the hessians of Newton
// leaves) of positive rows.

#include <cmath>
#include <cstdint>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/ostrel_base.h"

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

class OstrelClassifier : public OstrelBase {
public:
    explicit OstrelClassifier(OstrelConfig config);

    // Clamped log-odds of the (weighted) mean label.
    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) override;
    Eigen::VectorXd compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) override;
    Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& g,
                                           const Eigen::VectorXd& F) const override;
    bool has_hessians() const override { return true; }
    // sigma(F) (1 - sigma(F)), times pos_class_weight where y > 0.5: the
    // weighted logistic loss's hessians, matching compute_gradients.
    Eigen::VectorXd compute_hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    // Mean logistic loss, positive rows weighted by pos_class_weight.
    double validation_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                           const Eigen::VectorXd* sample_weight = nullptr) const override;

    // Label 1 where sigma(F) >= 0.5.
    Eigen::VectorXi predict(const Eigen::MatrixXd& X) const;
    // Rows [1 - p, p] with p = sigma(F).
    Eigen::MatrixXd predict_proba(const Eigen::MatrixXd& X) const;
};

}  // namespace ostrel
