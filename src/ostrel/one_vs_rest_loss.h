#pragma once
// K one-vs-rest logistic outputs over one-hot labels Y (n x K), the
// multiclass classifier's default loss. Output k's pseudo-residuals are
// t - sigma(F_k), its hessians sigma(F_k) (1 - sigma(F_k)); a class's weight
// scales both on the rows that belong to it (target > 0.5). The resampling
// follows the first class's indicator column at first and the length of
// each row's gradient vector across classes later. Initial scores are the
// class prior logits of the training rows; held-out rows (labels Y_val, or
// null) are scored by softmax_loss.

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"

namespace ostrel {

class OneVsRestLoss final : public BoostingLoss {
public:
    OneVsRestLoss(const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights, const Eigen::MatrixXd* Y_val)
        : Y_(Y), class_weights_(class_weights), Y_val_(Y_val) {}

    Eigen::Index outputs() const override { return Y_.cols(); }
    Columns block_targets(const TrainingBlock& block) const override;
    Eigen::VectorXd initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                   const Eigen::VectorXd* w_set) override;
    void training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G, Eigen::VectorXd& signal) override;
    bool signal_is_output() const override { return false; }
    Columns targets_from_gradients(const Columns& G, const Columns& F) const override;
    // Every output into [0, 1].
    void clip_soft_targets(Columns& T, Eigen::Index from) const override;
    // Each output reads only its own scores; the outputs run as parallel tasks.
    void round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) override;
    double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const override;

private:
    const Eigen::MatrixXd& Y_;
    const Eigen::VectorXd& class_weights_;
    const Eigen::MatrixXd* Y_val_;
};

}  // namespace ostrel
