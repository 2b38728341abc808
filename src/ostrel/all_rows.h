#pragma once
// Plain boosting: every round fits its trees on the training block's rows
// themselves, with their own targets and weights.

#include "ostrel/ensembles.h"
#include "ostrel/row_strategy.h"
#include "ostrel/training_blocks.h"

namespace ostrel {

class AllRows final : public RowStrategy {
public:
    AllRows(BoostingLoss& loss, const Ensembles& ens, TrainingBlocks& blocks)
        : loss_(loss), ens_(ens), blocks_(blocks) {}

    // From the block's targets and weights.
    Eigen::VectorXd initial_scores() override;
    void start_scores(const Eigen::VectorXd& base) override;
    // The ensembles' scores of the block's rows: the same additions in the
    // same order as the rounds that made them.
    void resume_scores() override;
    bool prepare(std::int32_t /*round*/) override { return true; }
    RoundRows rows() override;
    // The block's scores; after a truncation scored again from the kept learners.
    LoopEnd finish(bool truncated) override;

private:
    BoostingLoss& loss_;
    const Ensembles& ens_;
    TrainingBlocks& blocks_;
    Columns F_;
};

}  // namespace ostrel
