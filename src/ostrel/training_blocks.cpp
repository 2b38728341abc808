/*
 * Keeps the current block, its targets and its bin codes in step while a fit moves through the
 * blocks. The block and codes belong to the caller and are changed in place, while the targets are
 * held here.
 */
#include "ostrel/training_blocks.h"

#include "ostrel/finite.h"
#include "ostrel/held_out.h"

namespace ostrel {

TrainingBlocks::TrainingBlocks(const OstrelConfig& config, const RowSource& source, TrainingBlock& block,
                               const BoostingLoss& loss, const pelm::Binner& binner, pelm::BinCodes& codes)
    : config_(config), source_(source), block_(block), loss_(loss), binner_(binner), codes_(codes),
      Y_t_(loss.block_targets(block)) {}

void TrainingBlocks::advance() {
    next_training_block(block_, source_, config_.random_state);
    // The block must have moved already, since targets and codes are both derived from its new
    // rows.
    Y_t_ = loss_.block_targets(block_);
    codes_ = binner_.transform(block_.rows());
    finite_ = -1;
}

bool TrainingBlocks::rows_finite() {
    if (finite_ < 0) {
        const pelm::MatrixView& B = block_.rows();
        finite_ = ostrel::rows_finite(B.data(), B.outerStride(), B.cols(), 0, B.rows()) ? 1 : 0;
    }
    return finite_ == 1;
}

void TrainingBlocks::return_to(std::int32_t epoch, std::int32_t index) {
    // Only the block is replaced; targets and codes still describe the one before.
    if (!block_.sampling || (block_.epoch == epoch && block_.block == index)) return;
    block_ = training_block_at(source_, config_, epoch, index);
}

}  // namespace ostrel
