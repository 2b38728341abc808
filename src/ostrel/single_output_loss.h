#pragma once
// The loss of a single-output estimator (the regressor, the binary
// classifier): its initial_prediction, compute_gradients, compute_hessians,
// targets_from_gradients and validation_loss (OstrelBase), called in the
// order the loop has always called them.

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"

namespace ostrel {

class OstrelBase;

class SingleOutputLoss final : public BoostingLoss {
public:
    // y_val (or null) are the held-out targets.
    SingleOutputLoss(OstrelBase& estimator, const Eigen::VectorXd* y_val) : est_(estimator), y_val_(y_val) {}

    Eigen::Index outputs() const override { return 1; }
    Columns block_targets(const TrainingBlock& block) const override;
    // The start of the trees' own rows: the resampled targets when there are
    // any, unless the fit is weighted and they kept no weight, then the
    // training rows.
    Eigen::VectorXd initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                   const Eigen::VectorXd* w_set) override;
    void training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G, Eigen::VectorXd& signal) override;
    bool signal_is_output() const override { return true; }
    Columns targets_from_gradients(const Columns& G, const Columns& F) const override;
    void round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) override;
    double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const override;

private:
    OstrelBase& est_;
    const Eigen::VectorXd* y_val_;
};

}  // namespace ostrel
