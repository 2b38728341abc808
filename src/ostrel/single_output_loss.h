#pragma once
// What the single-output losses (the regressor's, the binary logistic loss)
// share behind the BoostingLoss seam: one output whose
// target vector is also the signal the resampling follows. Each concrete loss
// supplies its per-row rules: where the scores start, the pseudo-residuals
// (and hessians), the targets of resampled rows and the held-out loss.

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"

namespace ostrel {

class SingleOutputLoss : public BoostingLoss {
public:
    // y_val (or null) are the held-out targets.
    explicit SingleOutputLoss(const Eigen::VectorXd* y_val = nullptr) : y_val_(y_val) {}

    // The raw score every row starts from. With sample_weight (one
    // non-negative weight per entry of y) the weighted one; weights that sum
    // to 0 are ignored. Unit weights give exactly the unweighted score.
    virtual double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const = 0;
    // Pseudo-residuals of targets y at raw scores F.
    virtual Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const = 0;
    // Hessians at targets y and scores F, weighted like the pseudo-residuals;
    // only when has_hessians(), which a loss with hessians says
    // (std::logic_error otherwise).
    virtual Eigen::VectorXd hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const;
    // The same into `out`, which keeps its storage when it has F's size
    // (a round's vectors are reused from round to round). By default the
    // returned vectors are moved in.
    virtual void gradients_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& out) const {
        out = gradients(y, F);
    }
    virtual void hessians_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& out) const {
        out = hessians(y, F);
    }
    // Targets of resampled rows from their pseudo-residuals g and scores F:
    // g + F unless the loss says otherwise.
    virtual Eigen::VectorXd targets(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const;
    // Mean loss of targets y at scores F, weighted by sample_weight when given.
    virtual double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                        const Eigen::VectorXd* sample_weight = nullptr) const = 0;
    // Throws std::invalid_argument, naming `what` and the first entry that
    // breaks the rule, for targets outside the loss's domain; `training`
    // targets may have to meet more (some positive, for a start to exist).
    // Every target is valid unless the loss says otherwise.
    virtual void check_targets(const Eigen::VectorXd& /*y*/, const char* /*what*/, bool /*training*/) const {}

    bool has_hessians() const override { return false; }
    Eigen::Index outputs() const final { return 1; }
    Columns block_targets(const TrainingBlock& block) const final;
    // The start of the trees' own rows: the resampled targets when there are
    // any, unless the fit is weighted and they kept no weight, then the
    // training rows.
    Eigen::VectorXd initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                   const Eigen::VectorXd* w_set) final;
    void training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G, Eigen::VectorXd& signal) final;
    bool signal_is_output() const final { return true; }
    Columns targets_from_gradients(const Columns& G, const Columns& F) const final;
    void round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) final;
    double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const final;

private:
    const Eigen::VectorXd* y_val_;
};

}  // namespace ostrel
