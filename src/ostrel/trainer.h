#pragma once
// The training procedure of every estimator: it fills an estimator's fitted
// model from its configuration, the fit's options and the training rows. A
// trainer lives for one fit and holds that fit's workspace (fit_workspace.h),
// so nothing of the procedure stays with the estimator but its result.
//
// The fit: start() numbers the features, fits the binner and codes the
// training block; fit() runs the one boosting loop (boosting_loop.cpp) over
// the outputs of a loss (boosting_loss.h), asking a row strategy
// (row_strategy.h) for each round's rows: all rows of the training block
// (plain boosting) or a geometry-resampled set (geometry_rows.h).

#include <cstdint>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "ostrel/config.h"
#include "ostrel/ensembles.h"
#include "ostrel/fit_options.h"
#include "ostrel/fit_workspace.h"
#include "ostrel/fitted_model.h"
#include "ostrel/held_out.h"
#include "ostrel/round_observer.h"
#include "ostrel/row_source.h"
#include "ostrel/row_strategy.h"
#include "ostrel/training_block.h"
#include "ostrel/training_blocks.h"
#include "pelm/matrix_view.h"
#include "pelm/tree_params.h"

namespace ostrel {

class Trainer {
public:
    // `model`: the estimator's fitted model, which the fit fills; `options`
    // are checked by the caller.
    Trainer(const OstrelConfig& config, FittedModel& model, const FitOptions& options)
        : config_(config), model_(model), options_(options) {
        ws_.interrupt = options.interrupt.get();
    }

    // What every fit does before its loop: resets the traces, the
    // convergence round and n_train, numbers the features and fits the
    // binner on all rows of `source` (cutting columns by the options' bin
    // rule). Before any block is fetched, so a refused binner costs none.
    void start(const RowSource& source);
    // What a resumed fit (FitOptions::resume) does instead: keeps the
    // binner, features and traces; throws std::invalid_argument unless
    // `source` has the fitted model's columns.
    void resume(const RowSource& source);

    // The boosting loop over the outputs of `loss`: plain boosting on the
    // training block, or boosting on geometry-resampled rows. `block`
    // carries the block-sampling state the refits advance (its rows are
    // coded first); `source` is
    // what the blocks are drawn from; `held` (or null) the held-out rows scored
    // after every round. Sets the initial scores, appends the learners,
    // fills the diagnostics and, on the geometry path, the geometry state;
    // sets fitted. An interruption (FitOptions::interrupt) leaves the model
    // unfitted and throws FitInterrupted.
    // `train` (or null): the observer's training rows (options.observer),
    // scored after every round like held-out rows.
    LoopEnd fit(BoostingLoss& loss, const Ensembles& ens, const RowSource& source, TrainingBlock& block,
                HeldOutRows* held, bool plain, TrainingScores* train = nullptr);

private:
    // The loop itself: the strategy gives every round its rows.
    LoopEnd boost(BoostingLoss& loss, const Ensembles& ens, RowStrategy& strategy, HeldOutRows* held,
                  TrainingScores* train);
    // After a round: scores the training rows of `train` and tells the
    // observer; true when it ends the fit.
    bool observe_round(std::int32_t rounds, const HeldOutRows* held, TrainingScores* train, const Ensembles& ens);
    // One round: a tree per output on the round's rows fitted to the loss's
    // pseudo-residuals, its leaf values set by the options' leaf rule; the
    // rows' scores (and the block's, when given) updated output by output.
    void fit_round(std::int32_t round, BoostingLoss& loss, const Ensembles& ens, const RoundRows& rows);
    // Starts the held-out scores at the initial scores and records their
    // loss, or their `metric` when it is not empty.
    // With `offsets` (or null), each row starts at the initial scores plus its offsets.
    void score_base(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens, const HeldOutMetric& metric,
                    const Columns* offsets) const;
    // Adds every output's newest learner to the held-out scores and records
    // their loss (or metric); true when it is a new best.
    bool score_round(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens, const HeldOutMetric& metric) const;
    // Drops every output's learners after the best round (a truncating rule
    // only); true when any were dropped.
    static bool keep_best_learners(const HeldOutRows& held, const Ensembles& ens);

    // Throws std::invalid_argument unless the fit's offsets can be applied:
    // the plain path without block sampling, and one finite offset per
    // output and row of every set of rows scored.
    static void check_offsets_apply(const RowOffsets& offsets, const BoostingLoss& loss, const RowSource& source,
                                    const TrainingBlock& block, const HeldOutRows* held, bool plain,
                                    TrainingScores* train);
    // The tree parameters of round `round`.
    pelm::TreeParams tree_params(std::int32_t round) const;
    // A learner whose tree bins by the estimator's bin edges. The tree holds
    // no copy of them: its build is given the estimator's edges (fit_round),
    // so the edges are stored once, by the estimator.
    WeakLearner prepare_learner() const;

    const OstrelConfig& config_;
    FittedModel& model_;
    const FitOptions& options_;
    FitWorkspace ws_;
    // A round's pseudo-residuals and hessians, kept from round to round so
    // that their storage is not allocated (and its pages faulted in) again.
    Columns round_G_;
    Columns round_H_;
};

}  // namespace ostrel
