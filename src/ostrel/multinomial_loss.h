#pragma once
// Softmax cross-entropy over K outputs (multiclass_loss "softmax"): one
// tree per class and round, raw scores are the logits of a softmax across
// the classes of a row. With p = softmax(F) of a row and t its targets,
// output k's pseudo-residual is t_k - p_k and its hessian p_k (1 - p_k);
// Newton leaves take (K - 1) / K of the summed step. Every output's
// gradients read all K scores of the row, so a round computes them all
// before any of its trees changes a score.
//
// Class weights: a row's pseudo-residuals and hessians, all K of them, are
// multiplied by the weight of the row's class, the output with the largest
// target (the lowest on ties): its label on the training rows, the label a
// resampled row's targets lean to. What the resampled rows carry is the
// unweighted residual G = y - p of the training rows, so their targets
// T = G + p(F) are label-like (a kept row's are its labels while its scores
// stay), and every round weighs them once, like the training rows. The
// resampling follows the first class's indicator column at first and the
// length of each training row's weighted gradient vector later.
//
// Initial scores: the logs of the (sample-weighted) class shares of the
// training rows, each clamped to [1e-7, 0.9999999], centred to mean 0.
// Held-out rows (labels Y_val, or null) are scored by softmax_loss.

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"

namespace ostrel {

// The initial logits of label rows Y (n x K) as described above, weighted
// by sample_weight (one per row) unless it is null or sums to 0.
Eigen::VectorXd centred_log_priors(const Eigen::MatrixXd& Y, const Eigen::VectorXd* sample_weight = nullptr);
// The same logits from the class shares themselves.
Eigen::VectorXd centred_log_priors_of_shares(const Eigen::VectorXd& shares);

// The factor of a Newton leaf over K outputs: (K - 1) / K.
double softmax_newton_scale(Eigen::Index outputs);

class MultinomialLoss final : public BoostingLoss {
public:
    MultinomialLoss(const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights, const Eigen::MatrixXd* Y_val);

    Eigen::Index outputs() const override { return Y_.cols(); }
    Columns block_targets(const TrainingBlock& block) const override;
    Eigen::VectorXd initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                   const Eigen::VectorXd* w_set) override;
    // G: the unweighted residuals y - p; signal: the length of each row's
    // class-weighted gradient vector.
    void training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G, Eigen::VectorXd& signal) override;
    bool signal_is_output() const override { return false; }
    Columns targets_from_gradients(const Columns& G, const Columns& F) const override;
    // Every row a distribution across the classes.
    void clip_soft_targets(Columns& T, Eigen::Index from) const override;
    void round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) override;
    // (K - 1) / K.
    double newton_scale() const override;
    double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const override;

private:
    const Eigen::MatrixXd& Y_;
    const Eigen::VectorXd& class_weights_;
    const Eigen::MatrixXd* Y_val_;
    bool weighted_;  // some class weight is not 1

    // The weight of row r's class under targets T (1 without class weights).
    double row_weight(const Columns& T, Eigen::Index r) const;
};

}  // namespace ostrel
