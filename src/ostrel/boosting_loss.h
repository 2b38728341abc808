#pragma once
// The loss of a boosting fit over K outputs: one raw score per row and
// output, one list of trees per output. The boosting loop (boosting_loop.h)
// asks it for the initial scores, the pseudo-residuals of the training rows
// (n x K) and the signal the geometry resampling follows, the targets of
// resampled rows from their pseudo-residuals, the pseudo-residuals a round's
// trees are fitted to, and the loss of held-out rows.
//
// K = 1 for the regressor and the binary classifier: their loss is the
// estimator's own virtuals (OstrelBase), called in the order the loop has
// always called them. K classes for the multiclass classifier: one-vs-rest
// logistic ensembles, softmax over the classes for held-out rows.

#include <vector>

#include <Eigen/Core>

namespace ostrel {

class OstrelBase;
struct TrainingBlock;

// One vector per output, each with one entry per row.
using Columns = std::vector<Eigen::VectorXd>;

class BoostingLoss {
public:
    virtual ~BoostingLoss() = default;

    // K.
    virtual Eigen::Index outputs() const = 0;
    // Targets of the training block's rows, one column per output. The
    // block's own target vector (block.y) is the signal of the first
    // resampling.
    virtual Columns block_targets(const TrainingBlock& block) const = 0;
    // Initial raw score of every output: from the training rows' targets Y_t
    // (weights w_t), or, when the loss starts from the first resampled set,
    // from that set's targets T (weights w_set). T is null on the plain path.
    virtual Eigen::VectorXd initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                           const Eigen::VectorXd* w_set) = 0;
    // Pseudo-residuals G of the training rows at scores F_t, and the signal
    // the resampling follows (one value per row). A loss whose signal is its
    // own single output (signal_is_output) leaves G empty.
    virtual void training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G,
                                    Eigen::VectorXd& signal) = 0;
    // True when the resampling signal is the single output itself (its
    // targets at the first resampling, its pseudo-residuals later): resampled
    // rows then take the values the resampling gave them, synthetic-target
    // corrections included. Otherwise every output is carried to the
    // resampled rows on its own (kept rows copied, synthetic rows
    // interpolated from their neighbours).
    virtual bool signal_is_output() const = 0;
    // Targets of resampled rows whose pseudo-residuals are G at scores F.
    virtual Columns targets_from_gradients(const Columns& G, const Columns& F) const = 0;
    // Pseudo-residuals of output k of rows with targets T at scores F: what
    // that output's tree of the round is fitted to.
    virtual Eigen::VectorXd round_gradients(Eigen::Index k, const Columns& T, const Columns& F) = 0;
    // Mean loss of the held-out rows at scores F, weighted by w (or null).
    virtual double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const = 0;
};

// The loss of a single-output estimator: its initial_prediction,
// compute_gradients, targets_from_gradients and validation_loss. y_val (or
// null) are the held-out targets.
class SingleOutputLoss final : public BoostingLoss {
public:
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
    Eigen::VectorXd round_gradients(Eigen::Index k, const Columns& T, const Columns& F) override;
    double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const override;

private:
    OstrelBase& est_;
    const Eigen::VectorXd* y_val_;
};

// K one-vs-rest logistic outputs over one-hot labels Y (n x K). A class's
// weight scales the pseudo-residuals of the rows that belong to it (target >
// 0.5). The resampling follows the first class's indicator column at first
// and the length of each row's gradient vector across classes later. Initial
// scores are the class prior logits of the training rows; held-out rows
// (labels Y_val, or null) are scored by softmax_loss.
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
    Eigen::VectorXd round_gradients(Eigen::Index k, const Columns& T, const Columns& F) override;
    double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const override;

private:
    const Eigen::MatrixXd& Y_;
    const Eigen::VectorXd& class_weights_;
    const Eigen::MatrixXd* Y_val_;
};

}  // namespace ostrel
