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
    // another (n bytes a column), for the trees' partitions.
    AllRows(BoostingLoss& loss, const Ensembles& ens, TrainingBlocks& blocks, bool column_codes);

    // From the block's targets and weights.
    Eigen::VectorXd initial_scores() override;
    void start_scores(const Eigen::VectorXd& base) override;
    bool prepare(std::int32_t /*round*/) override { return true; }
    RoundRows rows() override;
    // The block's scores; after a truncation scored again from the kept learners.
    LoopEnd finish(bool truncated) override;

private:
    BoostingLoss& loss_;
    const Ensembles& ens_;
    TrainingBlocks& blocks_;
    Columns F_;
    pelm::ColumnCodes column_codes_;
    bool by_columns_;
};

}  // namespace ostrel
