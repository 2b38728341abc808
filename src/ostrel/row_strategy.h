#pragma once
// Which rows a boosting round fits its trees on. The boosting loop
// (trainer.h) asks its strategy for the first rows and the initial scores,
// then before every round for the round's rows, targets, weights and scores,
// and tells it when the ensembles are the best so far on held-out rows and
// when the fit ends. Two strategies: AllRows (all_rows.h), the training block
// itself, and GeometryRows (geometry_rows.h), a geometry-resampled set
// rebuilt every refit_interval rounds. Both draw from the fit's
// TrainingBlocks (training_blocks.h).

#include <cstdint>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "pelm/bin_codes.h"
#include "pelm/matrix_view.h"

namespace ostrel {

class BlockScores;

// The rows of one round: their values and bin codes, the targets of every
// output, the row weights (null without sample weights), every output's
// scores of those rows (the round adds its trees to them), when the
// training block's scores follow the rows' kept copies, those scores and,
// when the strategy keeps them, the codes a column after another.
struct RoundRows {
    pelm::MatrixView X;
    const pelm::BinCodes& codes;
    const Columns& T;
    const Eigen::VectorXd* w;
    Columns& F;
    BlockScores* block_scores;
    const pelm::ColumnCodes* column_codes = nullptr;
};

// What the loop leaves for the estimator to store.
struct LoopEnd {
    // Raw scores of the training rows (the last block with block sampling),
    // one vector per output.
    Columns F_t;
    // The fit ended with a fitted geometry model (now the fitted model's,
    // with its X_z and partition_ids).
    bool geometry_state = false;
};

class RowStrategy {
public:
    virtual ~RowStrategy() = default;

    // Before the first round: takes the first rows and returns the initial
    // score of every output (the loop stores them).
    virtual Eigen::VectorXd initial_scores() = 0;
    // Every row's scores start at the stored initial scores `base`.
    virtual void start_scores(const Eigen::VectorXd& base) = 0;
    // Before round `round`: moves to new rows when they are due. False ends
    // the fit before this round (it converged).
    virtual bool prepare(std::int32_t round) = 0;
    // The rows of the round prepare() made ready.
    virtual RoundRows rows() = 0;
    // The ensembles as they stand are the best so far on the held-out rows.
    virtual void keep_as_best() {}
    // The fit ends; `truncated`: the learners after the best round were
    // dropped, so whatever the strategy kept at keep_as_best comes back.
    virtual LoopEnd finish(bool truncated) = 0;
};

}  // namespace ostrel
