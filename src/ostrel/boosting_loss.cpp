/*
 * Converts between the two layouts of per-output data, a matrix with one column per output and a
 * vector of separate columns, copying the values each way.
 */
#include "ostrel/boosting_loss.h"

#include "ostrel/training_block.h"

namespace ostrel {

Eigen::MatrixXd as_matrix(const Columns& columns) {
    // The first column sets the row count, so all columns must share its length; no columns give a
    // 0 x 0 matrix.
    const Eigen::Index rows = columns.empty() ? 0 : columns.front().size();
    Eigen::MatrixXd out(rows, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t k = 0; k < columns.size(); ++k) out.col(static_cast<Eigen::Index>(k)) = columns[k];
    return out;
}

Columns block_label_columns(const Eigen::MatrixXd& Y, const TrainingBlock& block) {
    const Eigen::Index K = Y.cols();
    Columns out(static_cast<std::size_t>(K));
    // With block sampling the block brought its rows' labels along.
    const Eigen::MatrixXd& labels = block.sampling ? block.labels : Y;
    for (Eigen::Index k = 0; k < K; ++k) out[static_cast<std::size_t>(k)] = labels.col(k);
    return out;
}

}  // namespace ostrel
