#pragma once
// Squared error on raw scores, the regressor's default loss. Its leaf values
// are its Newton step already, so it offers no hessians. Not final: tests derive from it to watch
// the loop's gradient requests.

#include "ostrel/single_output_loss.h"

namespace ostrel {

class SquaredErrorLoss : public SingleOutputLoss {
public:
    using SingleOutputLoss::SingleOutputLoss;

    // The (weighted) mean target.
    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const override;
    // y - F.
    Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    void gradients_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& g) const override;
    // Mean squared error.
    double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                const Eigen::VectorXd* sample_weight = nullptr) const override;
};

}  // namespace ostrel
