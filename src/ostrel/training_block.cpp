/*
 * Builds and advances the block of rows that a fit trains on. A pass is a shuffled order cut into
 * consecutive runs of block_n rows; the first block is loaded from its start and later calls step
 * through the runs, reshuffling when they are used up. Without sampling all rows are taken once
 * and no order is kept, so advancing is meant for sampled blocks only.
 */
#include "ostrel/training_block.h"

#include <algorithm>

#include "ostrel/row_source.h"
#include "pelm/lcg64.h"

namespace ostrel {

void block_shuffle(std::vector<std::int32_t>& order, std::int32_t seed) {
    pelm::Lcg64 rng(pelm::sign_extend(seed) * pelm::kLcgMultiplier + pelm::kLcgIncrement);
    // This also protects the size minus one below, which would wrap around for an empty order.
    if (order.size() < 2) return;
    pelm::lcg_shuffle_steps(order, rng, 0, order.size() - 1);
}

void load_block_rows(TrainingBlock& block, const RowSource& source, std::int32_t start) {
    source.gather(block.order.data() + start, block.block_n, block);
}

TrainingBlock block_pass(const RowSource& source, const OstrelConfig& config) {
    TrainingBlock block;
    const Eigen::Index n = source.rows();
    const std::int32_t b = config.sample_block_n;
    // A block size of zero or less, or one that reaches the row count, turns sampling off.
    block.sampling = b > 0 && b < n;
    if (!block.sampling) return block;
    block.block_n = b;
    // With 10 rows and blocks of 3 there are 3 blocks and one row of the pass goes unused. Leaving
    // the last block out gives 2, and the maximum below keeps at least one.
    const std::int32_t per_pass = static_cast<std::int32_t>(n / b) - (config.leave_last_block_out ? 1 : 0);
    block.n_blocks = std::max<std::int32_t>(1, per_pass);
    block.order.resize(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) block.order[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
    block_shuffle(block.order, config.random_state);
    block.block = 0;
    block.epoch = 0;
    return block;
}

TrainingBlock first_training_block(const RowSource& source, const OstrelConfig& config) {
    TrainingBlock block = block_pass(source, config);
    if (block.sampling) {
        load_block_rows(block, source, 0);
    } else {
        source.take_all(block);
    }
    return block;
}

void next_training_block(TrainingBlock& block, const RowSource& source, std::int32_t random_state) {
    block.block += 1;
    std::int32_t start = 0;
    if (block.block < block.n_blocks) {
        start = block.block * block.block_n;
    } else {
        block.epoch += 1;
        // Starting from the identity makes the order depend only on the seed and the pass number,
        // not on the passes before it.
        for (std::size_t i = 0; i < block.order.size(); ++i) block.order[i] = static_cast<std::int32_t>(i);
        block_shuffle(block.order, seed_plus(random_state, block.epoch));
        block.block = 0;
    }
    load_block_rows(block, source, start);
}

TrainingBlock first_training_block(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                                   const OstrelConfig& config, const Eigen::VectorXd* sample_weight) {
    // The row source is a temporary that lives only for this call, so the block must not keep a
    // reference to it.
    return first_training_block(MatrixRows(X, y, sample_weight), config);
}

void next_training_block(TrainingBlock& block, const pelm::MatrixView& X, const Eigen::VectorXd& y,
                         std::int32_t random_state, const Eigen::VectorXd* sample_weight) {
    next_training_block(block, MatrixRows(X, y, sample_weight), random_state);
}

}  // namespace ostrel
