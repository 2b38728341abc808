// The geometry path of the boosting loop: trees are fitted on a training set
// rebuilt by geometry resampling before the first round and every
// refit_interval rounds, while raw scores are kept both for that set and for
// the real training rows. Also the operations that read the geometry state.

#include <cmath>
#include <stdexcept>
#include <utility>

#include "ostrel/finite.h"
#include "ostrel/ostrel_base.h"
#include "pelm/pelm.h"

namespace ostrel {

namespace {

// Codes of the kept rows, taken from the codes of the training block they
// were selected from.
pelm::BinCodes gather_rows(const pelm::BinCodes& codes, const std::vector<std::int32_t>& idx) {
    pelm::BinCodes out(static_cast<Eigen::Index>(idx.size()), codes.cols());
    for (std::size_t k = 0; k < idx.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = codes.row(idx[k]);
    return out;
}

}  // namespace

// The resampled set the trees are fitted on, with its raw scores and codes.
struct OstrelBase::ResampledSet {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    Eigen::VectorXd w;              // row weights; empty without sample weights
    std::vector<std::int32_t> idx;  // kept rows, as rows of the block they came from
    std::int32_t n_synthetic = 0;
    Eigen::VectorXd F;
    pelm::BinCodes codes;
};

void OstrelBase::scores_from_training_rows(ResampledSet& r, const Eigen::VectorXd& F_t) const {
    const Eigen::Index n_real = static_cast<Eigen::Index>(r.idx.size());
    r.F.resize(r.X.rows());
    for (Eigen::Index k = 0; k < n_real; ++k) r.F[k] = F_t[r.idx[static_cast<std::size_t>(k)]];
    if (r.n_synthetic > 0) {
        r.F.tail(r.n_synthetic) = predict_from_trees(r.X.bottomRows(r.n_synthetic), -1);
    }
}

void OstrelBase::take_snapshot(GeometrySnapshot& snapshot, const std::shared_ptr<pelm::PELM>& slot,
                               const TrainingBlock& block) const {
    snapshot.model = slot;
    snapshot.rho_trace = rho_trace.size();
    snapshot.yw_eff_trace = yw_eff_trace.size();
    snapshot.convergence_history = convergence_history.size();
    snapshot.last_noise_modulation = last_noise_modulation_;
    snapshot.epoch = block.epoch;
    snapshot.block = block.block;
}

void OstrelBase::detach_snapshot(GeometrySnapshot& snapshot, const std::shared_ptr<pelm::PELM>& slot) {
    if (slot && slot->fitted && snapshot.model == slot) {
        snapshot.model = copy_geometry_model(*slot);
    }
}

void OstrelBase::restore_snapshot(const GeometrySnapshot& snapshot, std::shared_ptr<pelm::PELM>& slot,
                                  TrainingBlock& block, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                  const Eigen::VectorXd* sample_weight) {
    slot = snapshot.model;
    rho_trace.resize(snapshot.rho_trace);
    yw_eff_trace.resize(snapshot.yw_eff_trace);
    convergence_history.resize(snapshot.convergence_history);
    last_noise_modulation_ = snapshot.last_noise_modulation;
    // The loop never stops for convergence before the best round.
    convergence_round_ = -1;
    if (block.sampling && (block.epoch != snapshot.epoch || block.block != snapshot.block)) {
        block = training_block_at(X, y, config, snapshot.epoch, snapshot.block, sample_weight);
        X_binned = binner.transform(block.X);
    }
}

void OstrelBase::fit_geometry(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                              const Eigen::VectorXd* sample_weight, TrainingBlock& block, HeldOutRows* held) {
    std::shared_ptr<pelm::PELM> slot;
    const Eigen::Index m = block.X.rows();
    const bool weighted = sample_weight != nullptr;

    ResampledSet r;
    {
        ResampleResult R = do_resample(block.X, block.y, 0, slot, block.weights());
        r.X = std::move(R.X);
        r.y = std::move(R.y);
        r.w = std::move(R.w);
        r.idx = std::move(R.reduced_indices);
        r.n_synthetic = R.n_synthetic;
        n_init_reduced_ = static_cast<std::int32_t>(r.idx.size());
        init_noise_modulation_ = R.noise_modulation;
        last_noise_modulation_ = R.noise_modulation;
    }
    double nm = init_noise_modulation_;
    if (weighted && !(r.w.sum() > 0.0)) {
        // The resampling kept no row of positive weight: the weighted targets
        // of the training rows give the start instead.
        base_prediction = initial_prediction(block.y, block.weights());
    } else {
        base_prediction = initial_prediction(r.y, weighted ? &r.w : nullptr);
    }
    r.F = Eigen::VectorXd::Constant(r.X.rows(), base_prediction);
    Eigen::VectorXd F_t = Eigen::VectorXd::Constant(m, base_prediction);
    // The state to keep when the held-out rows end the fit after a later
    // round than the best.
    GeometrySnapshot snapshot;
    const bool snapshots = held && held->truncates();
    if (held) score_base(*held);
    if (snapshots) take_snapshot(snapshot, slot, block);

    bool small = config.auto_expand && config.min_train_samples > m;
    bool rebuild = true;
    // Whether idx refers to rows of the current training block (false after a
    // block switch whose resampling was discarded).
    bool idx_in_block = true;
    const std::vector<std::int32_t> no_binary_features;
    Eigen::VectorXd tree_out;

    for (std::int32_t i = 0; i < config.n_rounds; ++i) {
        if (config.refit_interval > 0 && i > 0 && i % config.refit_interval == 0) {
            bool switched = false;
            if (block.sampling) {
                next_training_block(block, X, y, config.random_state, sample_weight);
                X_binned = binner.transform(block.X);
                slot.reset();  // the next resampling fits a new model on the new block
                F_t = predict_from_trees(block.X, -1);
                nm = 1.0;
                small = config.auto_expand && config.min_train_samples > block.block_n;
                switched = true;
                idx_in_block = false;
                rebuild = true;
            }
            const Eigen::VectorXd g_t = compute_gradients(block.y, F_t);

            if (config.convergence_tol > 0.0 && converged(mean_abs(g_t, block.weights()), i)) break;

            const bool guarded = config.noise_guard && config.auto_noise && small;
            if (!switched && guarded && config.refit_noise_floor > nm) {
                scores_from_training_rows(r, F_t);
            } else {
                if (snapshots) detach_snapshot(snapshot, slot);
                ResampleResult R = do_resample(block.X, g_t, i, slot, block.weights());
                nm = R.noise_modulation;
                last_noise_modulation_ = nm;
                const bool discard = !all_finite(R.X) || !all_finite(R.y) ||
                                     (guarded && config.refit_noise_floor > nm);
                if (discard) {
                    // The previous set stays; after a block switch its kept
                    // rows no longer index the block, so scores and codes come
                    // from the rows themselves.
                    if (switched) {
                        r.F = predict_from_trees(r.X, -1);
                    } else {
                        scores_from_training_rows(r, F_t);
                    }
                } else {
                    r.X = std::move(R.X);
                    r.w = std::move(R.w);
                    r.idx = std::move(R.reduced_indices);
                    r.n_synthetic = R.n_synthetic;
                    idx_in_block = true;
                    scores_from_training_rows(r, F_t);
                    r.y = targets_from_gradients(R.y, r.F);
                    rebuild = true;
                }
            }
        }

        Eigen::VectorXd g_r = compute_gradients(r.y, r.F);
        if (!all_finite(g_r)) g_r.setZero();

        if (rebuild) {
            r.codes = (r.n_synthetic == 0 && idx_in_block) ? gather_rows(X_binned, r.idx)
                                                           : binner.transform(r.X);
            rebuild = false;
        }

        WeakLearner learner = prepare_learner();
        const Eigen::VectorXi leaf =
            learner.tree.build(r.X, r.codes, feature_indices, no_binary_features, g_r, tree_config(i),
                               weighted ? &r.w : nullptr);
        // The build routes every row by the comparisons a traversal makes, so
        // its leaf ids give the tree's predictions on the resampled rows.
        const std::vector<double> values = learner.tree.leaf_values();
        const double lr = learner.learning_rate;
        for (Eigen::Index k = 0; k < r.X.rows(); ++k) r.F[k] += lr * values[static_cast<std::size_t>(leaf[k])];
        learner.tree.predict_into(block.X, tree_out);
        for (Eigen::Index k = 0; k < m; ++k) F_t[k] += lr * tree_out[k];
        learners.push_back(std::move(learner));
        if (held) {
            if (score_learner(*held, learners.back()) && snapshots) take_snapshot(snapshot, slot, block);
            if (held->tracker.should_stop()) break;
        }
    }
    if (held && keep_best_learners(*held)) restore_snapshot(snapshot, slot, block, X, y, sample_weight);

    std::vector<double>().swap(noise_scratch);
    fitted = true;
    if (slot && slot->fitted) {
        model = slot;
        X_z = slot->X_z;
        partition_ids = slot->partition_ids;
        train_predictions = predict_from_trees(X, -1);
    }
}

void OstrelBase::require_geometry_state() const {
    if (!model || !model->fitted) throw std::runtime_error("No geometry state: re-fit the model.");
}

Eigen::MatrixXd OstrelBase::to_z(const Eigen::MatrixXd& X) const {
    require_geometry_state();
    return model->to_z(X);
}

Eigen::VectorXi OstrelBase::apply(const Eigen::MatrixXd& X) const {
    require_geometry_state();
    return model->apply(X);
}

}  // namespace ostrel
