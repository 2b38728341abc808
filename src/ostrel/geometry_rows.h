#pragma once
// Boosting on geometry-resampled rows. Before the first round, and every
// refit_interval rounds after it, the training block is resampled into a set
// of kept real rows and synthetic rows (GeometryResampler); the trees are
// fitted on that set while raw scores are kept both for the set and for the
// block's rows (BlockScores). A refit round, in order: moves block sampling
// to its next block; checks convergence on the block's pseudo-residuals;
// lets the noise guard skip the resampling; resamples; and accepts the new
// set, or discards it (non-finite rows or targets, or a noise modulation
// the guard refuses) and keeps the old one.
//
// With held-out rows that drop the learners after the best round, the state
// after the best round (the geometry model, the traces, the block) is kept
// as a snapshot and comes back at the end.

#include <cstdint>

#include <Eigen/Core>

#include "ostrel/block_scores.h"
#include "ostrel/config.h"
#include "ostrel/ensembles.h"
#include "ostrel/fit_workspace.h"
#include "ostrel/fitted_model.h"
#include "ostrel/geometry_resampler.h"
#include "ostrel/held_out.h"
#include "ostrel/row_strategy.h"
#include "ostrel/training_blocks.h"

namespace ostrel {

class GeometryRows final : public RowStrategy {
public:
    // `model`: the fitted model whose diagnostics (traces, noise
    // modulations, convergence) the resamplings fill and which takes the
    // geometry model at the end; `snapshots`: keep the best round's state;
    // `clip_targets`: the synthetic rows' targets of every refit are
    // clipped into the loss's domain (BoostingLoss::clip_soft_targets);
    // `noise_every`: the noise modulation is estimated at a block's first
    // resampling and every noise_every-th refit after it, reused between;
    // `keep_probes`: the estimate's probes and neighbour lists are drawn at
    // a block's first resampling and kept for its refits.
    GeometryRows(const OstrelConfig& config, FittedModel& model, FitWorkspace& ws, BoostingLoss& loss,
                 const Ensembles& ens, TrainingBlocks& blocks, bool snapshots, bool clip_targets = false,
                 std::int32_t noise_every = 1, bool keep_probes = false);

    // The first resampling (of the block's own targets); the initial scores
    // from the set's targets.
    Eigen::VectorXd initial_scores() override;
    void start_scores(const Eigen::VectorXd& base) override;
    bool prepare(std::int32_t round) override;
    RoundRows rows() override;
    void keep_as_best() override;
    // The block's scores; the geometry model goes to the fitted model.
    LoopEnd finish(bool truncated) override;

private:
    bool refit_due(std::int32_t round) const;
    // The steps every resampling of this fit takes.
    ResampleSteps steps();
    // Block sampling: the next block, scored from every learner; the next
    // resampling fits a new model on it.
    void switch_block();
    // Early stopping on the mean absolute pseudo-residual of the block.
    bool converged(std::int32_t round);
    // The guard applies to small, noise-estimated sets ...
    bool guarded() const;
    // ... and refuses a noise modulation below the floor.
    bool below_noise_floor() const { return config_.refit_noise_floor > nm_; }
    void resample(std::int32_t round, bool switched);
    // No non-finite row or target.
    bool usable(const ResampleResult& R);
    void accept(ResampleResult& R);
    void discard(bool switched);
    // Scores of the set's rows: kept rows from the block's scores, synthetic
    // rows from every learner.
    void scores_from_block();
    void restore_best();
    // The fitted geometry model becomes the fitted model's.
    bool hand_over_model();

    const OstrelConfig& config_;
    FittedModel& model_;
    FitWorkspace& ws_;
    BoostingLoss& loss_;
    const Ensembles& ens_;
    TrainingBlocks& blocks_;
    const bool snapshots_;
    const bool clip_targets_;
    const std::int32_t noise_every_;
    const bool keep_probes_;
    NoiseProbes probes_;  // the block's, with keep_probes (empty until its first resampling)

    GeometryResampler resampler_;
    Columns T_;    // targets of the set's rows
    Columns F_r_;  // scores of the set's rows
    BlockScores block_scores_;
    Columns G_;
    Eigen::VectorXd signal_;
    GeometrySnapshot snapshot_;
    double nm_ = 1.0;  // noise modulation of the last resampling (1 after a block switch)
    double estimated_nm_ = 1.0;  // the last estimate, which refits between estimates reuse
    std::int32_t refits_ = 0;    // resamplings of the block since its first
    bool small_ = false;
};

}  // namespace ostrel
