#include "ostrel/geometry_rows.h"

#include <cmath>
#include <utility>

#include "ostrel/class_priors.h"
#include "ostrel/finite.h"
#include "pelm/pelm.h"

namespace ostrel {

GeometryRows::GeometryRows(const OstrelConfig& config, FittedModel& model, FitWorkspace& ws, BoostingLoss& loss,
                           const Ensembles& ens, TrainingBlocks& blocks, bool snapshots, bool clip_targets,
                           std::int32_t noise_every, bool keep_probes)
    : config_(config), model_(model), ws_(ws), loss_(loss), ens_(ens), blocks_(blocks), snapshots_(snapshots),
      clip_targets_(clip_targets), noise_every_(noise_every), keep_probes_(keep_probes),
      resampler_(config, model, ws) {}

Eigen::VectorXd GeometryRows::initial_scores() {
    ResampleResult R = resampler_.resample(blocks_.block(), blocks_.y(), 0, steps());
    model_.n_init_reduced = static_cast<std::int32_t>(R.reduced_indices.size());
    model_.init_noise_modulation = R.noise_modulation;
    model_.last_noise_modulation = R.noise_modulation;
    nm_ = R.noise_modulation;
    estimated_nm_ = nm_;
    refits_ = 0;
    Eigen::VectorXd y_set = std::move(R.y);
    resampler_.accept(R);
    T_ = loss_.signal_is_output() ? Columns{std::move(y_set)} : resampler_.carry(blocks_.targets());
    const bool weighted = blocks_.weights() != nullptr;
    return loss_.initial_scores(blocks_.targets(), blocks_.weights(), &T_, weighted ? &resampler_.w() : nullptr);
}

void GeometryRows::start_scores(const Eigen::VectorXd& base) {
    const Eigen::Index m = blocks_.size();
    F_r_ = constant_columns(base, resampler_.rows());
    // Read the block's scores through update() or, between updates, only at
    // kept rows (block_scores.h).
    block_scores_.reset(constant_columns(base, m), ens_.lists);
    block_scores_.follow_set(&resampler_.kept(), m);
    small_ = config_.auto_expand && config_.min_train_samples > m;
}

ResampleSteps GeometryRows::steps() {
    // A loss whose outputs are carried onto the set (accept, initial_scores)
    // never reads the synthetic rows' labels of the resampling itself.
    ResampleSteps s;
    s.label_synthetic = loss_.signal_is_output();
    if (keep_probes_) s.probes = &probes_;
    return s;
}

bool GeometryRows::refit_due(std::int32_t round) const {
    return config_.refit_interval > 0 && round > 0 && round % config_.refit_interval == 0;
}

bool GeometryRows::guarded() const { return config_.noise_guard && config_.auto_noise && small_; }

bool GeometryRows::prepare(std::int32_t round) {
    if (!refit_due(round)) return true;
    const bool switched = blocks_.sampling();
    if (switched) switch_block();
    loss_.training_gradients(blocks_.targets(), block_scores_.update(ens_.lists, blocks_.rows()), G_, signal_);
    if (config_.convergence_tol > 0.0 && converged(round)) return false;
    if (!switched && guarded() && below_noise_floor()) {
        scores_from_block();
    } else {
        resample(round, switched);
    }
    block_scores_.follow_set(resampler_.kept_in_block() ? &resampler_.kept() : nullptr, blocks_.size());
    return true;
}

void GeometryRows::switch_block() {
    blocks_.advance();
    resampler_.new_block();
    probes_ = NoiseProbes();  // new rows: the next resampling draws new probes
    block_scores_.reset(ensemble_scores(ens_, blocks_.rows()), ens_.lists);
    nm_ = 1.0;
    small_ = config_.auto_expand && config_.min_train_samples > blocks_.block().block_n;
}

bool GeometryRows::converged(std::int32_t round) {
    // Mean of |g| over the block's rows (weighted when the weights sum to more than 0).
    const double a = weighted_mean(signal_.cwiseAbs(), blocks_.weights());
    std::vector<double>& history = model_.convergence_history;
    history.push_back(a);
    const std::size_t count = history.size();
    if (count < 3) return false;
    // Relative decrease against the value of two refit rounds earlier.
    const double h = history[count - 3];
    if ((h - a) / (h + 1e-12) < config_.convergence_tol) {
        model_.convergence_round = round;
        return true;
    }
    return false;
}

void GeometryRows::resample(std::int32_t round, bool switched) {
    // Before the model is refitted in place: a snapshot that still refers to
    // it keeps a private copy.
    const std::shared_ptr<pelm::PELM>& slot = resampler_.model();
    if (snapshots_ && slot && slot->fitted && snapshot_.model == slot) {
        snapshot_.model = copy_geometry_model(*slot);
    }
    // The set's rows are the block's kept rows: drop the copy while the
    // resampling builds the next set.
    resampler_.release_rows();
    // A block's first resampling (a new model) always estimates; a refit
    // estimates every noise_every-th time and otherwise reuses the last one.
    refits_ = switched ? 0 : refits_ + 1;
    ResampleSteps s = steps();
    if (refits_ % noise_every_ != 0) s.noise_modulation = estimated_nm_;
    ResampleResult R = resampler_.resample(blocks_.block(), signal_, round, s);
    if (!s.noise_modulation) estimated_nm_ = R.noise_modulation;
    nm_ = R.noise_modulation;
    model_.last_noise_modulation = nm_;
    if (usable(R) && !(guarded() && below_noise_floor())) {
        accept(R);
    } else {
        discard(switched);
    }
}

bool GeometryRows::usable(const ResampleResult& R) {
    // The set's first rows are copies of block rows: once the block is known
    // finite only the synthetic rows need a look.
    const Eigen::Index n_kept = static_cast<Eigen::Index>(R.reduced_indices.size());
    const bool rows_ok = (blocks_.rows_finite() || rows_finite(R.X.data(), R.X.rows(), R.X.cols(), 0, n_kept)) &&
                         rows_finite(R.X.data(), R.X.rows(), R.X.cols(), n_kept, R.X.rows());
    return rows_ok && all_finite(R.y);
}

void GeometryRows::accept(ResampleResult& R) {
    Eigen::VectorXd g_set = std::move(R.y);
    resampler_.accept(R);
    const Columns G_set = loss_.signal_is_output() ? Columns{std::move(g_set)} : resampler_.carry(G_);
    scores_from_block();
    T_ = loss_.targets_from_gradients(G_set, F_r_);
    // Kept rows' targets are their own labels; only the synthetic rows'
    // can leave the domain.
    if (clip_targets_) loss_.clip_soft_targets(T_, resampler_.rows() - resampler_.n_synthetic());
}

void GeometryRows::discard(bool switched) {
    // The previous set and its targets stay; after a block switch its kept
    // rows no longer index the block, so scores (and codes) come from the
    // rows themselves.
    resampler_.restore_rows(blocks_.rows());
    if (switched) {
        F_r_ = ensemble_scores(ens_, resampler_.X());
    } else {
        scores_from_block();
    }
}

void GeometryRows::scores_from_block() {
    const Columns& F_t = block_scores_.scores();
    const std::vector<std::int32_t>& idx = resampler_.kept();
    const Eigen::Index n_real = static_cast<Eigen::Index>(idx.size());
    const std::int32_t s = resampler_.n_synthetic();
    Columns synthetic;
    if (s > 0) synthetic = ensemble_scores(ens_, resampler_.X().bottomRows(s));
    for (std::size_t c = 0; c < F_r_.size(); ++c) {
        F_r_[c].resize(resampler_.rows());
        for (Eigen::Index r = 0; r < n_real; ++r) F_r_[c][r] = F_t[c][idx[static_cast<std::size_t>(r)]];
        if (s > 0) F_r_[c].tail(s) = synthetic[c];
    }
}

RoundRows GeometryRows::rows() {
    const Eigen::VectorXd* w = blocks_.weights() != nullptr ? &resampler_.w() : nullptr;
    return RoundRows{resampler_.X(), resampler_.codes(blocks_.codes(), model_.binner), T_, w, F_r_, &block_scores_};
}

void GeometryRows::keep_as_best() {
    if (!snapshots_) return;
    snapshot_.model = resampler_.model();
    snapshot_.rho_trace = model_.rho_trace.size();
    snapshot_.yw_eff_trace = model_.yw_eff_trace.size();
    snapshot_.convergence_history = model_.convergence_history.size();
    snapshot_.last_noise_modulation = model_.last_noise_modulation;
    snapshot_.epoch = blocks_.block().epoch;
    snapshot_.block = blocks_.block().block;
}

void GeometryRows::restore_best() {
    resampler_.model() = snapshot_.model;
    model_.rho_trace.resize(snapshot_.rho_trace);
    model_.yw_eff_trace.resize(snapshot_.yw_eff_trace);
    model_.convergence_history.resize(snapshot_.convergence_history);
    model_.last_noise_modulation = snapshot_.last_noise_modulation;
    // The loop never stops for convergence before the best round.
    model_.convergence_round = -1;
    blocks_.return_to(snapshot_.epoch, snapshot_.block);
}

LoopEnd GeometryRows::finish(bool truncated) {
    LoopEnd end;
    if (truncated) {
        restore_best();
        end.F_t = ensemble_scores(ens_, blocks_.rows());
    } else {
        end.F_t = std::move(block_scores_.update(ens_.lists, blocks_.rows()));
    }
    block_scores_ = BlockScores();
    std::vector<double>().swap(ws_.noise_scratch);
    RowMajorMatrixXd().swap(ws_.knn_scratch);
    end.geometry_state = hand_over_model();
    return end;
}

bool GeometryRows::hand_over_model() {
    std::shared_ptr<pelm::PELM> slot = std::move(resampler_.model());
    // The set's rows, targets and scores go before the geometry state is
    // handed over.
    resampler_.clear();
    Columns().swap(T_);
    Columns().swap(F_r_);
    Columns().swap(G_);
    Eigen::VectorXd().swap(signal_);
    if (!slot || !slot->fitted) return false;
    // The rows the model was fitted on (the current block: a block switch
    // fits a new model, a restored snapshot brings its block back).
    if (slot->X.rows() != slot->X_z.rows()) slot->X = blocks_.rows();
    // The model's whitened rows and partition ids are the estimator's: no
    // copy is kept beside them.
    model_.model = std::move(slot);
    model_.own_X_z.reset();
    model_.own_partition_ids.reset();
    return true;
}

}  // namespace ostrel
