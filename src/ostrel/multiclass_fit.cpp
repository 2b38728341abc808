// The boosting loop of the multiclass classifier: K one-vs-rest logistic
// ensembles trained round by round on one shared geometry-resampled set. The
// initial resampling follows the first class's indicator column; every refit
// follows the length of each row's gradient vector across classes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/finite.h"
#include "ostrel/fit_checks.h"
#include "ostrel/multiclass_classifier.h"
#include "pelm/pelm.h"

namespace ostrel {

struct OstrelMulticlassClassifier::ClassSet {
    Eigen::MatrixXd X;
    Eigen::MatrixXd T;              // n_r x K targets
    bool weighted = false;          // the fit has sample weights
    Eigen::VectorXd w;              // row weights; empty unless weighted
    std::vector<std::int32_t> idx;  // kept rows, as rows of the block they came from
    std::int32_t n_synthetic = 0;   // synthetic rows at the end of X
    Eigen::MatrixXd F;              // n_r x K raw scores
    pelm::BinCodes codes;
};

namespace {


// Codes of the kept rows, taken from the codes of the block they came from.
pelm::BinCodes gather_rows(const pelm::BinCodes& codes, const std::vector<std::int32_t>& idx) {
    pelm::BinCodes out(static_cast<Eigen::Index>(idx.size()), codes.cols());
    for (std::size_t k = 0; k < idx.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = codes.row(idx[k]);
    return out;
}

// The label rows of the current training block, in the block's row order.
Eigen::MatrixXd block_labels(const TrainingBlock& block, const Eigen::MatrixXd& Y) {
    if (!block.sampling) return Y;
    const Eigen::Index start = static_cast<Eigen::Index>(block.block) * block.block_n;
    Eigen::MatrixXd out(block.block_n, Y.cols());
    for (Eigen::Index r = 0; r < block.block_n; ++r) {
        out.row(r) = Y.row(block.order[static_cast<std::size_t>(start + r)]);
    }
    return out;
}

// K x round + random_state + class, wrapping like int32 arithmetic would
// without overflowing.
std::int32_t class_tree_seed(Eigen::Index n_classes, std::int32_t round, std::int32_t random_state,
                             Eigen::Index k) {
    const std::uint32_t seed = static_cast<std::uint32_t>(n_classes) * static_cast<std::uint32_t>(round) +
                               static_cast<std::uint32_t>(random_state) + static_cast<std::uint32_t>(k);
    return static_cast<std::int32_t>(seed);
}

// Per-class gradients G of the training rows (a class's weight scales the
// rows that belong to it) and the resampling signal: the length of each
// row's gradient vector across classes.
void training_gradients(const Eigen::MatrixXd& Y_t, const Eigen::MatrixXd& F_t, const Eigen::VectorXd& weights,
                        Eigen::MatrixXd& G, Eigen::VectorXd& signal) {
    const Eigen::Index m = Y_t.rows();
    const Eigen::Index K = Y_t.cols();
    G.resize(m, K);
    signal.resize(m);
    for (Eigen::Index k = 0; k < K; ++k) {
        const double w = weights[k];
        const bool weighted = !(w == 1.0);
        for (Eigen::Index r = 0; r < m; ++r) {
            G(r, k) = Y_t(r, k) - sigmoid(F_t(r, k));
            if (weighted && Y_t(r, k) > 0.5) G(r, k) *= w;
        }
    }
    for (Eigen::Index r = 0; r < m; ++r) {
        double sq = 0.0;
        for (Eigen::Index k = 0; k < K; ++k) sq += G(r, k) * G(r, k);
        signal[r] = std::sqrt(sq);
    }
}

void check_labels(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y) {
    if (Y.cols() < 1) {
        throw std::invalid_argument("Y needs at least one class column, got " + std::to_string(Y.rows()) +
                                    " rows and 0 columns");
    }
    if (Y.cols() > INT32_MAX) {
        throw std::invalid_argument("Y has too many class columns (" + std::to_string(Y.cols()) + ")");
    }
    if (Y.rows() != X.rows()) {
        throw std::invalid_argument("Y has " + std::to_string(Y.rows()) + " rows but X has " +
                                    std::to_string(X.rows()) + " rows");
    }
}

}  // namespace

void OstrelMulticlassClassifier::scores_from_training_rows(ClassSet& set, const Eigen::MatrixXd& F_t) const {
    const Eigen::Index n_real = static_cast<Eigen::Index>(set.idx.size());
    set.F.resize(set.X.rows(), F_t.cols());
    for (Eigen::Index r = 0; r < n_real; ++r) set.F.row(r) = F_t.row(set.idx[static_cast<std::size_t>(r)]);
    if (set.n_synthetic > 0) {
        set.F.bottomRows(set.n_synthetic) = class_scores(set.X.bottomRows(set.n_synthetic));
    }
}

void OstrelMulticlassClassifier::assign_synthetic_targets(ClassSet& set, const pelm::PELM& geometry) const {
    const Eigen::Index s = set.n_synthetic;
    const Eigen::Index n_real = static_cast<Eigen::Index>(set.idx.size());
    const Eigen::MatrixXd Z_syn = geometry.to_z(set.X.bottomRows(s));
    Eigen::MatrixXd Z_red(n_real, geometry.X_z.cols());
    for (Eigen::Index r = 0; r < n_real; ++r) Z_red.row(r) = geometry.X_z.row(set.idx[static_cast<std::size_t>(r)]);
    // Every class column from the same neighbours, the distances computed once.
    const Eigen::MatrixXd kept = set.T.topRows(n_real);
    set.T.bottomRows(s) = knn_assign_columns(Z_syn, Z_red, kept);
}

void OstrelMulticlassClassifier::fit_class_trees(std::int32_t round, ClassSet& set, const Eigen::MatrixXd& X_t,
                                                 Eigen::MatrixXd& F_t) {
    const Eigen::Index K = set.T.cols();
    const Eigen::Index n_r = set.X.rows();
    const Eigen::Index m = X_t.rows();
    const std::vector<std::int32_t> no_binary_features;
    pelm::PELMConfig tree_cfg = tree_config(round);
    const Eigen::VectorXd* row_weights = set.weighted ? &set.w : nullptr;
    Eigen::VectorXd g(n_r);
    Eigen::VectorXd tree_out;
    for (Eigen::Index k = 0; k < K; ++k) {
        const double w = class_weights[k];
        const bool weighted = !(w == 1.0);
        for (Eigen::Index r = 0; r < n_r; ++r) {
            const double t = set.T(r, k);
            g[r] = t - sigmoid(set.F(r, k));
            if (weighted && t > 0.5) g[r] *= w;
        }
        if (!all_finite(g)) g.setZero();

        WeakLearner learner = prepare_learner();
        tree_cfg.random_state = class_tree_seed(K, round, config.random_state, k);
        const Eigen::VectorXi leaf =
            learner.tree.build(set.X, set.codes, feature_indices, no_binary_features, g, tree_cfg, row_weights);
        // The build routes every row by the comparisons a traversal makes, so
        // its leaf ids give the tree's predictions on the resampled rows.
        const std::vector<double> values = learner.tree.leaf_values();
        const double lr = learner.learning_rate;
        for (Eigen::Index r = 0; r < n_r; ++r) set.F(r, k) += lr * values[static_cast<std::size_t>(leaf[r])];
        learner.tree.predict_into(X_t, tree_out);
        for (Eigen::Index r = 0; r < m; ++r) F_t(r, k) += lr * tree_out[r];
        class_learners[static_cast<std::size_t>(k)].push_back(std::move(learner));
    }
}

bool OstrelMulticlassClassifier::score_round(HeldOutClasses& held) const {
    for (std::size_t k = 0; k < class_learners.size(); ++k) {
        const WeakLearner& learner = class_learners[k].back();
        learner.tree.predict_into(held.X, held.tree_out);
        const double lr = learner.learning_rate;
        double* col = held.F.col(static_cast<Eigen::Index>(k)).data();
        for (Eigen::Index r = 0; r < held.F.rows(); ++r) col[r] += lr * held.tree_out[r];
    }
    return held.tracker.record(softmax_loss(held.y, held.F, class_weights, held.w));
}

void OstrelMulticlassClassifier::fit(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                                     const Eigen::VectorXd& weights, const Eigen::VectorXd* sample_weight) {
    fit_checked(X, Y, weights, sample_weight, nullptr);
}

FitRecord OstrelMulticlassClassifier::fit(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                                          const Eigen::VectorXd& weights, const Eigen::MatrixXd& X_val,
                                          const Eigen::MatrixXd& Y_val, const StoppingRule& rule,
                                          const Eigen::VectorXd* sample_weight,
                                          const Eigen::VectorXd* sample_weight_val) {
    HeldOutClasses held(X_val, Y_val, rule, sample_weight_val);
    fit_checked(X, Y, weights, sample_weight, &held);
    FitRecord record;
    record.validation_loss = held.tracker.losses();
    record.n_iter = static_cast<std::int32_t>(record.validation_loss.size()) - 1;
    record.best_iteration = static_cast<std::int32_t>(class_learners.front().size());
    return record;
}

void OstrelMulticlassClassifier::fit_checked(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                                             const Eigen::VectorXd& weights, const Eigen::VectorXd* sample_weight,
                                             HeldOutClasses* held) {
    check_training_matrix(X, config);
    check_labels(X, Y);
    if (sample_weight) check_sample_weight(*sample_weight, X.rows(), "sample_weight", "X");
    if (held) {
        check_held_out(X, held->X, held->rule);
        if (held->y.cols() != Y.cols()) {
            throw std::invalid_argument("Y_val has " + std::to_string(held->y.cols()) + " class columns but Y has " +
                                        std::to_string(Y.cols()));
        }
        check_held_out_targets(held->y, held->X.rows(), "Y_val", "rows");
        if (held->w) check_sample_weight(*held->w, held->X.rows(), "sample_weight_val", "X_val");
    }
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    const Eigen::Index K = Y.cols();

    n_classes_ = static_cast<std::int32_t>(K);
    class_weights = weights.size() == K ? weights : Eigen::VectorXd::Ones(K);

    // The block's target vector is the first class's indicator column: the
    // signal of the initial resampling.
    const Eigen::VectorXd first_class = Y.col(0);
    TrainingBlock block = first_training_block(X, first_class, config, sample_weight);
    Eigen::MatrixXd Y_t = block_labels(block, Y);
    const Eigen::Index m = block.X.rows();

    convergence_round_ = -1;
    rho_trace.clear();
    yw_eff_trace.clear();
    convergence_history.clear();
    n_train_ = static_cast<std::int32_t>(n);
    learners.clear();
    class_learners.assign(static_cast<std::size_t>(K), {});
    for (std::vector<WeakLearner>& list : class_learners) {
        list.reserve(static_cast<std::size_t>(std::max(config.n_rounds, 0)));
    }

    feature_indices.resize(static_cast<std::size_t>(d));
    for (Eigen::Index j = 0; j < d; ++j) feature_indices[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
    binner.fit(X, config.n_bins);
    X_binned = binner.transform(block.X);
    bin_edges = binner.edges;

    class_base_predictions = class_prior_logits(Y_t, block.weights());
    Eigen::MatrixXd F_t(m, K);
    for (Eigen::Index k = 0; k < K; ++k) F_t.col(k).setConstant(class_base_predictions[k]);

    std::shared_ptr<pelm::PELM> slot;
    ClassSet set;
    set.weighted = sample_weight != nullptr;
    {
        ResampleResult R = do_resample(block.X, block.y, 0, slot, block.weights());
        n_init_reduced_ = static_cast<std::int32_t>(R.reduced_indices.size());
        init_noise_modulation_ = R.noise_modulation;
        last_noise_modulation_ = R.noise_modulation;
        set.X = std::move(R.X);
        set.w = std::move(R.w);
        set.idx = std::move(R.reduced_indices);
        set.n_synthetic = R.n_synthetic;
    }
    double nm = init_noise_modulation_;
    const Eigen::Index n_real = static_cast<Eigen::Index>(set.idx.size());
    set.T.setZero(set.X.rows(), K);
    for (Eigen::Index r = 0; r < n_real; ++r) set.T.row(r) = Y_t.row(set.idx[static_cast<std::size_t>(r)]);
    if (set.n_synthetic > 0) assign_synthetic_targets(set, *slot);
    set.F.resize(set.X.rows(), K);
    for (Eigen::Index k = 0; k < K; ++k) set.F.col(k).setConstant(class_base_predictions[k]);

    // The state to keep when the held-out rows end the fit after a later
    // round than the best.
    GeometrySnapshot snapshot;
    const bool snapshots = held && held->rule.n_iter_no_change > 0;
    if (held) {
        held->F.resize(held->X.rows(), K);
        for (Eigen::Index k = 0; k < K; ++k) held->F.col(k).setConstant(class_base_predictions[k]);
        held->tracker.record(softmax_loss(held->y, held->F, class_weights, held->w));
    }
    if (snapshots) take_snapshot(snapshot, slot, block);

    bool small = config.auto_expand && config.min_train_samples > m;
    bool rebuild = true;
    // Whether idx refers to rows of the current training block (false after a
    // block switch whose resampling was discarded).
    bool idx_in_block = true;
    Eigen::MatrixXd G;
    Eigen::VectorXd signal;

    for (std::int32_t i = 0; i < config.n_rounds; ++i) {
        if (config.refit_interval > 0 && i > 0 && i % config.refit_interval == 0) {
            bool switched = false;
            if (block.sampling) {
                next_training_block(block, X, first_class, config.random_state, sample_weight);
                Y_t = block_labels(block, Y);
                X_binned = binner.transform(block.X);
                slot.reset();  // the next resampling fits a new model on the new block
                F_t = class_scores(block.X);
                nm = 1.0;
                small = config.auto_expand && config.min_train_samples > block.block_n;
                switched = true;
                idx_in_block = false;
                rebuild = true;
            }

            training_gradients(Y_t, F_t, class_weights, G, signal);

            if (config.convergence_tol > 0.0 && converged(mean_abs(signal, block.weights()), i)) break;

            const bool guarded = config.noise_guard && config.auto_noise && small;
            if (!switched && guarded && config.refit_noise_floor > nm) {
                scores_from_training_rows(set, F_t);
            } else {
                if (snapshots) detach_snapshot(snapshot, slot);
                ResampleResult R = do_resample(block.X, signal, i, slot, block.weights());
                nm = R.noise_modulation;
                last_noise_modulation_ = nm;
                const bool discard =
                    !all_finite(R.X) || !all_finite(R.y) || (guarded && config.refit_noise_floor > nm);
                if (discard) {
                    // The previous set and its targets stay; after a block
                    // switch its kept rows no longer index the block, so their
                    // scores come from the rows themselves.
                    if (switched) {
                        set.F = class_scores(set.X);
                    } else {
                        scores_from_training_rows(set, F_t);
                    }
                } else {
                    set.X = std::move(R.X);
                    set.w = std::move(R.w);
                    set.idx = std::move(R.reduced_indices);
                    set.n_synthetic = R.n_synthetic;
                    idx_in_block = true;
                    const Eigen::Index kept = static_cast<Eigen::Index>(set.idx.size());
                    set.T.setZero(set.X.rows(), K);
                    for (Eigen::Index r = 0; r < kept; ++r) set.T.row(r) = G.row(set.idx[static_cast<std::size_t>(r)]);
                    if (set.n_synthetic > 0 && slot && slot->fitted) assign_synthetic_targets(set, *slot);
                    scores_from_training_rows(set, F_t);
                    // Targets such that T - sigma(F_r) is the interpolated
                    // gradient at the first round after the refit.
                    for (Eigen::Index k = 0; k < K; ++k) {
                        for (Eigen::Index r = 0; r < set.X.rows(); ++r) set.T(r, k) += sigmoid(set.F(r, k));
                    }
                    rebuild = true;
                }
            }
        }

        if (rebuild) {
            set.codes = (set.n_synthetic == 0 && idx_in_block) ? gather_rows(X_binned, set.idx)
                                                               : binner.transform(set.X);
            rebuild = false;
        }
        fit_class_trees(i, set, block.X, F_t);
        if (held) {
            if (score_round(*held) && snapshots) take_snapshot(snapshot, slot, block);
            if (held->tracker.should_stop()) break;
        }
    }
    if (snapshots) {
        const std::size_t kept = static_cast<std::size_t>(held->tracker.best_count());
        if (kept < class_learners.front().size()) {
            for (std::vector<WeakLearner>& list : class_learners) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
            }
            restore_snapshot(snapshot, slot, block, X, first_class, sample_weight);
            F_t = class_scores(block.X);
        }
    }

    std::vector<double>().swap(noise_scratch);
    fitted = true;
    if (slot && slot->fitted) {
        model = slot;
        X_z = slot->X_z;
        partition_ids = slot->partition_ids;
        train_predictions.resize(0);
    }
    train_predictions_multi = F_t;
}

}  // namespace ostrel
