#pragma once
// The geometry resampler of one boosting fit: it owns the fit's geometry
// model and the resampled set the trees are fitted on (rows, row weights,
// kept-row indices, synthetic count, bin codes). Each resampling fits the
// model on the training block (first call, and the first after a block
// switch) or refits it in place (resample_geometry, resample.h); the loop
// then accepts the new set or keeps the old one.
//
// The set's targets and scores belong to the loop and its loss; this class
// carries per-row values onto the set (kept rows copied, synthetic rows
// interpolated from their nearest kept rows) and keeps the set's codes.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "ostrel/config.h"
#include "ostrel/fit_workspace.h"
#include "ostrel/fitted_model.h"
#include "ostrel/resample.h"
#include "ostrel/training_block.h"
#include "pelm/bin_codes.h"
#include "pelm/matrix_view.h"

namespace pelm {
class Binner;
class PELM;
}  // namespace pelm

namespace ostrel {

class GeometryResampler {
public:
    // `model`: the fitted model whose traces the resamplings fill; `ws`: the
    // fit's workspace, whose scratch the resamplings use.
    GeometryResampler(const OstrelConfig& config, FittedModel& model, FitWorkspace& ws)
        : config_(config), model_(model), ws_(ws) {}

    // Resamples the training block against `signal` (one value per block
    // row) at `round`: fits a new model when none is held (or it is
    // unfitted), refits it otherwise. The set itself is not changed. `steps`:
    // what the resampling may leave out (resample_geometry).
    ResampleResult resample(const TrainingBlock& block, const Eigen::VectorXd& signal, std::int32_t round,
                            const ResampleSteps& steps = ResampleSteps());
    // Makes the result's rows the set (its targets go to the loop). The
    // set's codes are recomputed at the next codes() call.
    void accept(ResampleResult& result);
    // The loop moved to a new training block: the next resampling fits a new
    // model, and the kept-row indices no longer refer to the block's rows.
    void new_block();

    // The value of every row of the set for each column of per-block-row
    // values V: kept rows take their own row's value, synthetic rows the
    // inverse-distance-weighted values of their nearest kept rows in
    // whitened space (every column from the same neighbours). Synthetic rows
    // stay 0 without a fitted model.
    Columns carry(const Columns& V) const;

    // Bin codes of the set's rows: when the set changed since the last call,
    // taken from the block's codes (no synthetic rows, indices into the
    // current block) or computed by the binner; otherwise the last ones.
    const pelm::BinCodes& codes(const pelm::BinCodes& block_codes, const pelm::Binner& binner);

    // Before a refit: a set without synthetic rows whose kept rows index the
    // current block drops its copy of the rows (restore_rows rebuilds them).
    void release_rows();
    // The set's rows again after release_rows, from the block's rows.
    void restore_rows(const pelm::MatrixView& block_X);

    // Frees the set (rows, weights, indices, codes); the model stays.
    void clear();

    const Eigen::MatrixXd& X() const { return X_; }
    // Row weights of the set; empty without sample weights.
    const Eigen::VectorXd& w() const { return w_; }
    const std::vector<std::int32_t>& kept() const { return idx_; }
    std::int32_t n_synthetic() const { return n_synthetic_; }
    Eigen::Index rows() const { return static_cast<Eigen::Index>(idx_.size()) + n_synthetic_; }
    // Whether the kept-row indices refer to rows of the current block.
    bool kept_in_block() const { return idx_in_block_; }

    // The model slot (empty until the first resampling, and after a block
    // switch until the next one).
    std::shared_ptr<pelm::PELM>& model() { return slot_; }
    const std::shared_ptr<pelm::PELM>& model() const { return slot_; }

private:
    const OstrelConfig& config_;
    FittedModel& model_;
    FitWorkspace& ws_;
    std::shared_ptr<pelm::PELM> slot_;
    Eigen::MatrixXd X_;
    Eigen::VectorXd w_;
    std::vector<std::int32_t> idx_;  // kept rows, as rows of the block they came from
    std::int32_t n_synthetic_ = 0;
    bool idx_in_block_ = true;
    bool rows_released_ = false;
    bool rebuild_ = true;
    pelm::BinCodes codes_;
};

}  // namespace ostrel
