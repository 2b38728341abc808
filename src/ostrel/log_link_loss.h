#pragma once
// What the log-link losses share: raw scores F are the logs of the predicted
// means mu = exp(F), and each loss is half the unit deviance of a Tweedie
// distribution of power p: Poisson (p = 1), Gamma (p = 2) or Tweedie
// (1 < p < 2). With respect to F a row's
//
//     pseudo-residual  g = y mu^(1-p) - mu^(2-p)
//     hessian          h = (2 - p) mu^(2-p) - (1 - p) y mu^(1-p)
//
// (y - mu and mu for Poisson, y / mu - 1 and y / mu for Gamma), and a
// resampled row's target is the exact inverse g mu^(p-1) + mu, no lower
// than 0. Scores start at the log of the (weighted) mean target, the mean
// taken no lower than kMinMean; leaves take Newton steps
// Σ w g / max(Σ w h, min_hessian) (newton_leaves.h); the held-out loss is
// the mean (weighted) unit deviance
//
//     2 (y^(2-p) / ((1-p)(2-p)) - y mu^(1-p) / (1-p) + mu^(2-p) / (2-p)),
//
// at p = 1 its limit 2 (y log(y / mu) - y + mu) (y log y = 0 at y = 0), at
// p = 2 its limit 2 (log(mu / y) + y / mu - 1). Targets must be >= 0 (> 0
// for p = 2), and training targets must have some above 0. The concrete
// losses name their power.

#include "ostrel/single_output_loss.h"

namespace ostrel {

class LogLinkLoss : public SingleOutputLoss {
public:
    // The smallest mean whose log is a start.
    static constexpr double kMinMean = 1e-10;

    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const final;
    Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const final;
    bool has_hessians() const final { return true; }
    Eigen::VectorXd hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const final;
    Eigen::VectorXd targets(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const final;
    // Mean (weighted) deviance.
    double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                const Eigen::VectorXd* sample_weight = nullptr) const final;
    std::vector<double> leaf_values(const LeafRows& rows) const final;
    void check_targets(const Eigen::VectorXd& y, const char* what, bool training) const final;

protected:
    // `name` (static text) names the loss in refusals of targets.
    LogLinkLoss(double power, const char* name, const Eigen::VectorXd* y_val)
        : SingleOutputLoss(y_val), power_(power), name_(name) {}

private:
    // The unit deviance of target y at mean mu.
    double deviance(double y, double mu) const;

    double power_;
    const char* name_;
};

}  // namespace ostrel
