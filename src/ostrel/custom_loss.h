#pragma once
// A loss the caller gives as its derivatives: for targets y at raw scores F,
// each row's gradient and hessian of the loss with respect to F (unweighted:
// the fit weighs rows itself). The trees grow on the pseudo-residuals
// g = -gradient and every leaf takes its Newton step
// Σ w g / max(Σ w h, min_hessian) (newton_leaves.h); scores start at the
// constant that minimises the loss, found by Newton steps from 0. The fit
// stays on the plain path (the resampling has no rule for targets of
// resampled rows under an unknown loss), and there is no held-out loss: held
// out rows need a metric (FitOptions::held_out_metric), without one their
// loss is NaN.

#include <functional>
#include <memory>

#include "ostrel/single_output_loss.h"

namespace ostrel {

// Fills `gradient` and `hessian` (as long as y) for targets y at scores F.
// Throws std::invalid_argument for derivatives of the wrong length or that
// are not finite; may throw anything else (the fit unwinds).
using Objective =
    std::function<void(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& gradient,
                       Eigen::VectorXd& hessian)>;

class CustomLoss : public SingleOutputLoss {
public:
    CustomLoss(std::shared_ptr<const Objective> objective, const Eigen::VectorXd* y_val)
        : SingleOutputLoss(y_val), objective_(std::move(objective)) {}

    // Newton steps from 0 on a constant score, Σ w gradient / Σ w hessian,
    // until a step is below 1e-12 (relative) or after 100 steps.
    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const final;
    Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const final;
    bool has_hessians() const final { return true; }
    Eigen::VectorXd hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const final;
    // NaN: the caller's loss has no value here.
    double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                const Eigen::VectorXd* sample_weight = nullptr) const final;
    std::vector<double> leaf_values(const LeafRows& rows) const final;
    bool resamples() const final { return false; }

private:
    // The objective at (y, F), once per pair: a round asks for the
    // gradients and then the hessians of the same rows and scores, so the
    // last pair's derivatives are kept (the scores by value: a round
    // changes them in place).
    void evaluate(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const;

    std::shared_ptr<const Objective> objective_;
    mutable const double* seen_y_ = nullptr;
    mutable Eigen::VectorXd seen_F_;
    mutable Eigen::VectorXd gradient_;
    mutable Eigen::VectorXd hessian_;
};

}  // namespace ostrel
