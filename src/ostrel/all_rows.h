#pragma once
// Plain boosting: every round fits its trees on the training block's rows
// themselves, with their own targets and weights.

#include "ostrel/ensembles.h"
#include "ostrel/row_strategy.h"
#include "ostrel/training_blocks.h"

namespace ostrel {

class AllRows final : public RowStrategy {
public:
    // With `column_codes` the rows' codes are also kept a column after
    // another (n bytes a column), for the trees' partitions. With
    // `snapshots` (early stopping that drops the rounds after the best) the
    // scores of the best round so far are kept, so that a truncated fit's
    // training scores need not be summed again from its trees.
    // With `offsets` (or null: none) every row's score starts at the
    // constant plus its offset (row_offsets.h).
    AllRows(BoostingLoss& loss, const Ensembles& ens, TrainingBlocks& blocks, bool column_codes, bool snapshots,
            const Columns* offsets = nullptr);

    // From the block's targets and weights (and offsets).
    Eigen::VectorXd initial_scores() override;
    void start_scores(const Eigen::VectorXd& base) override;
    // The ensembles' scores of the block's rows: the same additions in the
    // same order as the rounds that made them, from the offset starts.
    void resume_scores() override;
    bool prepare(std::int32_t /*round*/) override { return true; }
    RoundRows rows() override;
    void keep_as_best() override;
    // The block's scores; after a truncation those of the best round.
    LoopEnd finish(bool truncated) override;

private:
    BoostingLoss& loss_;
    const Ensembles& ens_;
    TrainingBlocks& blocks_;
    Columns F_;
    pelm::ColumnCodes column_codes_;
    bool by_columns_;
    bool snapshots_;
    Columns best_F_;
    const Columns* offsets_;
};

}  // namespace ostrel
