#pragma once
// Held-out rows scored while a fit runs: the losses each estimator reports on
// them, the stopping rule over those losses, and what a fit with held-out
// rows reports back.
//
// The loop adds each new tree's shrunken predictions on the held-out rows to
// their running raw scores (the ensemble is never re-predicted), records the
// loss after every round, stops once `n_iter_no_change` consecutive rounds
// have not improved on the best loss by more than `tol`, and keeps the
// learners up to the best round. Everything the fit stores is then what a fit
// with n_rounds = best round would have stored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "pelm/matrix_view.h"

namespace pelm {
class PELM;
}

namespace ostrel {

struct OstrelConfig;
struct TrainingBlock;
class RowSource;

// When a fit with held-out rows stops. With n_iter_no_change = 0 the losses
// are recorded every round and the fit runs all its rounds and keeps every
// learner.
struct StoppingRule {
    std::int32_t n_iter_no_change = 0;
    double tol = 1e-7;
};

// What a fit reports about its rounds.
struct FitRecord {
    // Loss on the held-out rows: entry 0 with the base score alone, then one
    // entry after each round run. Empty without held-out rows.
    std::vector<double> validation_loss;
    // Learners kept (per class for the multiclass classifier).
    std::int32_t best_iteration = 0;
    // Rounds run (trees fitted per class), before any truncation.
    std::int32_t n_iter = 0;
};

// The running best of a fit's held-out losses. A loss counts as an
// improvement only when it lies below the best so far by more than tol
// (best - loss > tol); equal losses, smaller gains and NaN do not, so ties
// keep the earlier, smaller ensemble.
class LossTracker {
public:
    explicit LossTracker(StoppingRule rule) : rule_(rule) {}

    // Records the loss of the ensemble with (number of losses recorded so
    // far) learners; returns true when it is a new best.
    bool record(double loss);
    // True once n_iter_no_change (> 0) losses in a row were no improvement.
    bool should_stop() const { return rule_.n_iter_no_change > 0 && since_best_ >= rule_.n_iter_no_change; }
    // Learner count of the best loss.
    std::int32_t best_count() const { return best_count_; }
    const std::vector<double>& losses() const { return losses_; }

private:
    StoppingRule rule_;
    std::vector<double> losses_;
    double best_ = 0.0;
    std::int32_t best_count_ = 0;
    std::int32_t since_best_ = 0;
};

// Held-out rows of a fit: optional weights, running raw scores (one vector
// per output) and losses. Their targets stay with the fit's loss.
struct HeldOutRows {
    HeldOutRows(const Eigen::MatrixXd& X_val, const StoppingRule& stopping, const Eigen::VectorXd* sample_weight_val)
        : X(X_val), w(sample_weight_val), rule(stopping), tracker(stopping) {}
    const Eigen::MatrixXd& X;
    const Eigen::VectorXd* w;  // weights of the held-out rows, or null
    StoppingRule rule;
    LossTracker tracker;
    std::vector<Eigen::VectorXd> F;
    Eigen::VectorXd tree_out;
    // Whether learners after the best round are dropped.
    bool truncates() const { return rule.n_iter_no_change > 0; }
};

// Throws std::invalid_argument for a negative n_iter_no_change or a tol that
// is negative, NaN or infinite.
void check_stopping_rule(const StoppingRule& rule);
// Throws std::invalid_argument, naming the sizes or the cell, when held-out
// rows cannot be scored against a model of X's columns: X_val without rows,
// with another column count than X or with a NaN or infinite entry; or when
// check_stopping_rule refuses the rule.
void check_held_out(Eigen::Index train_cols, const Eigen::MatrixXd& X_val, const StoppingRule& rule,
                    bool missing_ok = false);
// Throws std::invalid_argument when the held-out targets `targets` (named
// `name`, counted in `unit`) do not have one row per held-out row or hold a
// NaN or infinite entry.
void check_held_out_targets(const Eigen::Ref<const Eigen::MatrixXd>& targets, Eigen::Index rows,
                            const char* name, const char* unit);

// The losses below take optional sample weights `w` (one non-negative weight
// per row, or null): each row's loss is multiplied by its weight and the sum
// is divided by the total weight instead of the row count. Unit weights give
// exactly the unweighted value.

// Mean squared error (y - F)^2.
double squared_error_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F, const Eigen::VectorXd* w = nullptr);
// Mean absolute error |y - F|.
double absolute_error_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F, const Eigen::VectorXd* w = nullptr);
// Mean logistic loss of labels y at log-odds F, -y log s(F) - (1 - y) log(1 - s(F))
// with s(F) = 1 / (1 + exp(-F)), computed without forming s(F) so that large
// |F| neither saturates nor overflows. Rows with y > 0.5 weigh pos_weight
// (the weight the classifier gives their pseudo-residuals), times their
// sample weight; the mean is divided by the total weight.
double logistic_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F, double pos_weight,
                     const Eigen::VectorXd* w = nullptr);
// Mean cross-entropy of label rows Y (n x K, one-hot) under the softmax of the
// logits F (n x K), the probabilities predict_proba reports: per row and class
// Y(i, k) (logsumexp(F_i) - F(i, k)), weighted by class_weights[k] (so a
// one-hot row weighs its class's weight) and by the row's sample weight,
// divided by the total weight.
double softmax_loss(const Eigen::MatrixXd& Y, const Eigen::MatrixXd& F, const Eigen::VectorXd& class_weights,
                    const Eigen::VectorXd* w = nullptr);

// The record of a fit that kept `kept` learners per output: from the
// held-out losses of `held`, or every round kept when `held` is null.
FitRecord fit_record(const HeldOutRows* held, std::size_t kept);

// The training block (rows, targets, weights, order) at pass `epoch`, block
// `index`, as the block switches of a fit reach it.
TrainingBlock training_block_at(const RowSource& source, const OstrelConfig& config, std::int32_t epoch,
                                std::int32_t index);
// The same on a matrix in memory.
TrainingBlock training_block_at(const pelm::MatrixView& X, const Eigen::VectorXd& y, const OstrelConfig& config,
                                std::int32_t epoch, std::int32_t index,
                                const Eigen::VectorXd* sample_weight);

// A geometry model that shares nothing with `model`: every fitted piece, its
// sample generators included, is copied.
std::shared_ptr<pelm::PELM> copy_geometry_model(const pelm::PELM& model);

// What a geometry fit stores at its end, as it stood after the best round so
// far: the loop's geometry model, the lengths of the traces, the last noise
// modulation and the position of the training block.
struct GeometrySnapshot {
    // The loop's model, or a private copy taken before the loop refitted its
    // own in place.
    std::shared_ptr<pelm::PELM> model;
    std::size_t rho_trace = 0;
    std::size_t yw_eff_trace = 0;
    std::size_t convergence_history = 0;
    double last_noise_modulation = 1.0;
    std::int32_t epoch = 0;
    std::int32_t block = 0;
};

}  // namespace ostrel
