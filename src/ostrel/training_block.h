#pragma once
// The rows a boosting fit trains on. With block sampling (0 < B < n) the
// rows are one block of B rows of a shuffled order; a pass over the blocks
// ends after n_blocks blocks and the next pass reshuffles. With sample
// weights every row of a block carries its weight with it.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "pelm/matrix_view.h"

namespace ostrel {

class RowSource;

struct TrainingBlock {
    bool sampling = false;          // block sampling is on
    std::int32_t block_n = 0;       // B: rows per block
    std::int32_t n_blocks = 1;      // blocks per pass
    std::vector<std::int32_t> order;  // p: the shuffled row order of the pass
    std::int32_t block = 0;         // current block within the pass
    std::int32_t epoch = 0;         // pass number
    Eigen::MatrixXd X;              // X_t with block sampling; empty without (rows() is then X itself)
    // The fit's X when block sampling is off: its storage, not a copy.
    pelm::MatrixStorage all_rows;
    Eigen::VectorXd y;              // y_t
    bool weighted = false;          // the fit has sample weights
    Eigen::VectorXd w;              // weights of the rows of X_t (empty unless weighted)
    // Label columns of X_t's rows with block sampling, for a source that has
    // them (a multiclass fit); empty otherwise.
    Eigen::MatrixXd labels;

    // The training rows: the block's rows, or without block sampling the
    // matrix the block was made from (not copied; it must outlive the block).
    pelm::MatrixView rows() const { return sampling ? pelm::MatrixView(X) : all_rows.view(); }
    // The block's weights, or null for a fit without sample weights.
    const Eigen::VectorXd* weights() const { return weighted ? &w : nullptr; }
};

// Fisher-Yates shuffle of `order` driven by the 64-bit shuffle generator,
// seeded with `seed` and advanced before every draw.
void block_shuffle(std::vector<std::int32_t>& order, std::int32_t seed);

// The first pass of a fit on the rows of `source` without any rows loaded:
// with block sampling the order shuffled with `random_state`, block 0.
TrainingBlock block_pass(const RowSource& source, const OstrelConfig& config);

// The first training block of a fit on the rows of `source`: block 0 of the
// pass shuffled with `random_state`, or all rows when block sampling is off.
TrainingBlock first_training_block(const RowSource& source, const OstrelConfig& config);

// Makes rows order[start] .. order[start + B - 1] of the source the training rows.
void load_block_rows(TrainingBlock& block, const RowSource& source, std::int32_t start);

// Moves to the next block of the pass; after the last block a new pass
// reshuffles the identity order with random_state + pass number and starts at
// block 0. Loads the new block's rows (and their weights).
void next_training_block(TrainingBlock& block, const RowSource& source, std::int32_t random_state);

// The same on a matrix in memory (a MatrixRows source, row_source.h). X is
// referred to, not copied, when block sampling is off: rows() is then X, so X
// must be a matrix or a view of one that outlives the block, never an
// expression; y and the weights are copied. `sample_weight` (one weight per
// row of X, or null) gives the rows' weights.
TrainingBlock first_training_block(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                                   const OstrelConfig& config, const Eigen::VectorXd* sample_weight = nullptr);
void next_training_block(TrainingBlock& block, const pelm::MatrixView& X, const Eigen::VectorXd& y,
                         std::int32_t random_state, const Eigen::VectorXd* sample_weight = nullptr);

// int32 seed arithmetic that wraps instead of overflowing.
inline std::int32_t seed_plus(std::int32_t base, std::int32_t offset) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(base) +
                                     static_cast<std::uint32_t>(offset));
}

}  // namespace ostrel
