/*
 * Keeps the rows the trees are fitted on between resamplings, as kept rows first and synthetic
 * rows last. A result of resample changes nothing here until accept moves it in, so a caller can
 * drop it and go on with the old set. Three flags tie the steps together: whether the indices
 * match the current block, whether the row copy is dropped, and whether the codes are stale.
 */
#include "ostrel/geometry_resampler.h"

#include <utility>

#include "ostrel/knn_assign.h"
#include "ostrel/row_gather.h"
#include "pelm/binner.h"
#include "pelm/pelm.h"

namespace ostrel {

ResampleResult GeometryResampler::resample(const TrainingBlock& block, const Eigen::VectorXd& signal,
                                          std::int32_t round, const ResampleSteps& steps) {
    return resample_geometry(config_, model_, block.rows(), signal, round, slot_, block.weights(), &ws_, steps);
}

void GeometryResampler::accept(ResampleResult& result) {
    X_ = std::move(result.X);
    w_ = std::move(result.w);
    idx_ = std::move(result.reduced_indices);
    n_synthetic_ = result.n_synthetic;
    idx_in_block_ = true;
    rows_released_ = false;
    rebuild_ = true;
}

void GeometryResampler::new_block() {
    slot_.reset();
    // The old set may stay in use, but its indices now point at unrelated rows, so codes() must
    // bin X_ itself.
    idx_in_block_ = false;
    rebuild_ = true;
}

// With idx_ = {4, 0, 7} and two synthetic rows, each output column has 5 entries: the input's
// entries 4, 0 and 7, then two interpolated ones.
Columns GeometryResampler::carry(const Columns& V) const {
    const Eigen::Index n_real = static_cast<Eigen::Index>(idx_.size());
    const Eigen::Index K = static_cast<Eigen::Index>(V.size());
    Eigen::MatrixXd kept(n_real, K);
    for (Eigen::Index k = 0; k < K; ++k) {
        const Eigen::VectorXd& column = V[static_cast<std::size_t>(k)];
        for (Eigen::Index r = 0; r < n_real; ++r) kept(r, k) = column[idx_[static_cast<std::size_t>(r)]];
    }
    Columns out(static_cast<std::size_t>(K));
    for (Eigen::Index k = 0; k < K; ++k) {
        Eigen::VectorXd& column = out[static_cast<std::size_t>(k)];
        // rows() counts indices, not X_, which may be released.
        column.setZero(rows());
        column.head(n_real) = kept.col(k);
    }
    if (n_synthetic_ > 0 && slot_ && slot_->fitted) {
        const pelm::PELM& geometry = *slot_;
        const Eigen::MatrixXd Z_syn = geometry.to_z(X_.bottomRows(n_synthetic_));
        const Eigen::MatrixXd Z_red = gather_rows(geometry.X_z, idx_);
        // Every column from the same neighbours, the distances computed once.
        const Eigen::MatrixXd assigned = knn_assign_columns(Z_syn, Z_red, kept, ws_.knn_scratch);
        for (Eigen::Index k = 0; k < K; ++k) out[static_cast<std::size_t>(k)].tail(n_synthetic_) = assigned.col(k);
    }
    return out;
}

const pelm::BinCodes& GeometryResampler::codes(const pelm::BinCodes& block_codes, const pelm::Binner& binner) {
    if (rebuild_) {
        codes_ = (n_synthetic_ == 0 && idx_in_block_) ? gather_code_rows(block_codes, idx_) : binner.transform(X_);
        rebuild_ = false;
    }
    return codes_;
}

void GeometryResampler::clear() {
    Eigen::MatrixXd().swap(X_);
    Eigen::VectorXd().swap(w_);
    std::vector<std::int32_t>().swap(idx_);
    n_synthetic_ = 0;
    codes_ = pelm::BinCodes();
    rebuild_ = true;
}

void GeometryResampler::release_rows() {
    // Synthetic rows exist only in X_ and could not be gathered again from the block.
    if (n_synthetic_ != 0 || !idx_in_block_ || rows_released_) return;
    Eigen::MatrixXd().swap(X_);
    rows_released_ = true;
}

void GeometryResampler::restore_rows(const pelm::MatrixView& block_X) {
    if (!rows_released_) return;
    X_ = gather_rows(block_X, idx_);
    rows_released_ = false;
}

}  // namespace ostrel
