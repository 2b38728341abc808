#pragma once
// The rows a boosting fit draws its rows from (through its row source,
// row_source.h): the current training block
// (all training rows, or with block sampling one block of sample_block_n
// rows of a shuffled order), its targets for every output and its bin
// codes. With block sampling the geometry strategy moves it to the next
// block at a refit round, and a fit that ends after its best round brings
// the best round's block back.

#include <cstdint>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "ostrel/config.h"
#include "ostrel/row_source.h"
#include "ostrel/training_block.h"
#include "pelm/bin_codes.h"
#include "pelm/binner.h"
#include "pelm/matrix_view.h"

namespace ostrel {

class TrainingBlocks {
public:
    // `block`: the fit's first block, moved along in place; `codes`: its bin
    // codes by `binner` (the fit's workspace), recomputed at every move.
    TrainingBlocks(const OstrelConfig& config, const RowSource& source, TrainingBlock& block, const BoostingLoss& loss,
                   const pelm::Binner& binner, pelm::BinCodes& codes);

    pelm::MatrixView rows() const { return block_.rows(); }
    Eigen::Index size() const { return block_.rows().rows(); }
    // Every output's targets of the block's rows.
    const Columns& targets() const { return Y_t_; }
    // The block's own target vector, the signal of a first resampling.
    const Eigen::VectorXd& y() const { return block_.y; }
    const Eigen::VectorXd* weights() const { return block_.weights(); }
    const pelm::BinCodes& codes() const { return codes_; }
    const TrainingBlock& block() const { return block_; }
    bool sampling() const { return block_.sampling; }

    // Block sampling: the next block of the pass (a new pass reshuffles),
    // its targets and codes.
    void advance();
    // Whether every entry of the block's rows is finite (looked at once per
    // block).
    bool rows_finite();
    // The block at pass `epoch`, index `index`, when it is not the current
    // one. The fit ends there: its rows are scored, never binned again.
    void return_to(std::int32_t epoch, std::int32_t index);

private:
    const OstrelConfig& config_;
    const RowSource& source_;
    TrainingBlock& block_;
    const BoostingLoss& loss_;
    const pelm::Binner& binner_;
    pelm::BinCodes& codes_;
    Columns Y_t_;
    int finite_ = -1;  // -1: not looked at yet
};

}  // namespace ostrel
