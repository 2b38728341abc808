#pragma once
// Watching a fit round by round: a caller's function told after every round
// how the fit stands (and able to stop it there), and rows of the training
// set whose loss the fit records every round (the training curve). Both
// optional; a fit without an observer does none of this work.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "ostrel/held_out.h"

namespace ostrel {

// A caller's measure of held-out (or training) rows from their raw scores,
// one vector per output: lower is better. May throw.
using HeldOutMetric = std::function<double(const Columns& F)>;

// How a fit stands after a round. A loss the fit does not record is NaN.
struct RoundReport {
    // Rounds run so far (1 after the first).
    std::int32_t rounds = 0;
    // Mean loss of the observer's training rows.
    double train_loss = 0.0;
    // Mean loss of the held-out rows.
    double validation_loss = 0.0;
};

struct RoundObserver {
    // Called on the fit's thread after every round; true ends the fit after
    // that round as a converged fit ends (what early stopping keeps, it
    // still keeps). May throw: the fit then unwinds as it does for any error.
    std::function<bool(const RoundReport&)> on_round;
    // Training rows whose loss is recorded before the first round and after
    // every round: X (m x d), their targets Y (m x 1, or one-hot labels m x K
    // for the multiclass classifier) and weights w (empty: unweighted).
    // m = 0: no training curve.
    Eigen::MatrixXd X;
    Eigen::MatrixXd Y;
    Eigen::VectorXd w;
    // Empty, or what those rows are scored by instead of the fit's loss.
    HeldOutMetric train_metric;
    // Written by the fit: the loss of those rows at the initial scores, then
    // after every round run.
    std::vector<double> train_loss;
};

// The observer's training rows as a fit scores them: running scores like
// held-out rows (never stopping) and the fit's loss made for their targets.
class TrainingScores {
public:
    // `make_loss(Y, y)` makes the fit's loss scoring the targets Y (y: their
    // first column, for single-output losses); both live as long as this
    // object.
    using MakeLoss = std::function<std::unique_ptr<BoostingLoss>(const Eigen::MatrixXd&, const Eigen::VectorXd&)>;
    TrainingScores(RoundObserver& observer, const MakeLoss& make_loss);

    RoundObserver& observer() { return observer_; }
    HeldOutRows& rows() { return rows_; }
    BoostingLoss& loss() { return *loss_; }

private:
    RoundObserver& observer_;
    Eigen::VectorXd y_;
    HeldOutRows rows_;
    std::unique_ptr<BoostingLoss> loss_;
};

// Throws std::invalid_argument unless the observer's training rows have
// `d` columns, finite values, one target row per row (`K` columns) and, when
// weighted, one finite weight >= 0 per row.
void check_observer_rows(const RoundObserver& observer, Eigen::Index d, Eigen::Index K, bool missing_ok = false);

}  // namespace ostrel
