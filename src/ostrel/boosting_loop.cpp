// The boosting loop over K outputs, shared by every estimator. Each round
// fits one tree per output to that output's pseudo-residuals (the loss says
// which), sets its leaf values by the fit's leaf rule (the tree's own means,
// or Newton steps: newton_leaves.h) and adds its shrunken predictions to the
// raw scores.
//
// On the plain path the trees are fitted on the training rows themselves. On
// the geometry path they are fitted on a set rebuilt by geometry resampling
// before the first round and every refit_interval rounds, while raw scores
// are kept both for that set and for the real training rows. A refit round
// also moves block sampling to its next block, checks convergence, and
// passes the noise guard; a resampling with non-finite rows or targets, or
// one the noise guard refuses, is discarded and the old set stays.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/block_scores.h"
#include "ostrel/boosting_loss.h"
#include "ostrel/finite.h"
#include "ostrel/forest_scorer.h"
#include "ostrel/geometry_resampler.h"
#include "ostrel/newton_leaves.h"
#include "ostrel/ostrel_base.h"
#include "pelm/parallel.h"
#include "pelm/pelm.h"
#include "pelm/tree_grower.h"

namespace ostrel {

namespace {

Columns constant_columns(const Eigen::VectorXd& values, Eigen::Index rows) {
    Columns out(static_cast<std::size_t>(values.size()));
    for (Eigen::Index k = 0; k < values.size(); ++k) {
        out[static_cast<std::size_t>(k)] = Eigen::VectorXd::Constant(rows, values[k]);
    }
    return out;
}

// K x round + random_state + output, wrapping like int32 arithmetic would
// without overflowing. With one output: random_state + round.
std::int32_t tree_seed(Eigen::Index outputs, std::int32_t round, std::int32_t random_state, Eigen::Index k) {
    const std::uint32_t seed = static_cast<std::uint32_t>(outputs) * static_cast<std::uint32_t>(round) +
                               static_cast<std::uint32_t>(random_state) + static_cast<std::uint32_t>(k);
    return static_cast<std::int32_t>(seed);
}

}  // namespace

Columns OstrelBase::ensemble_scores(const Ensembles& ens, const pelm::MatrixView& X) const {
    const Eigen::Index n = X.rows();
    const std::size_t K = ens.lists.size();
    Columns out(K);
    std::vector<ForestScorer> scorers(K);
    std::vector<double*> columns(K);
    for (std::size_t k = 0; k < K; ++k) {
        out[k] = Eigen::VectorXd::Constant(n, *ens.base[k]);
        columns[k] = out[k].data();
        for (const WeakLearner& learner : *ens.lists[k]) scorers[k].add(learner.tree, learner.learning_rate);
    }
    ForestScorer::accumulate_in_blocks(scorers, X, n, nullptr, columns);
    return out;
}

void OstrelBase::fit_round(std::int32_t round, BoostingLoss& loss, const Ensembles& ens, const pelm::MatrixView& rows,
                           const pelm::BinCodes& codes, const Columns& T, const Eigen::VectorXd* w, Columns& F,
                           BlockScores* block_scores, const FitOptions& options) {
    const Eigen::Index K = loss.outputs();
    const std::vector<std::int32_t> no_binary_features;
    pelm::TreeParams round_params = tree_params(round);
    round_params.split_strategy = options.split_strategy;
    const bool newton = options.leaf_rule == LeafRule::Newton;
    // Every output's pseudo-residuals (and hessians) from the scores at the
    // start of the round: no tree of the round has changed F yet.
    Columns G;
    Columns H;
    loss.round_gradients(T, F, G, newton ? &H : nullptr);
    std::vector<WeakLearner> learners(static_cast<std::size_t>(K));
    // One output's tree: fitted to that output's pseudo-residuals, then added
    // to its own scores. The outputs' trees are independent, so with several
    // outputs they grow as parallel tasks.
    const auto grow = [&](std::int64_t k) {
        const std::size_t c = static_cast<std::size_t>(k);
        Eigen::VectorXd& g = G[c];
        if (!all_finite(g)) g.setZero();
        WeakLearner& learner = learners[c];
        learner = prepare_learner();
        pelm::TreeParams params = round_params;
        params.random_state = tree_seed(K, round, config_.random_state, k);
        // Binned by the estimator's (the binner's) edges; the tree keeps none.
        pelm::GrownTree grown = pelm::TreeGrower(params).grow(rows, codes, state_.feature_indices,
                                                              no_binary_features, g, state_.binner.edges, w);
        learner.tree = std::move(grown.tree);
        const Eigen::VectorXi& leaf = grown.leaf_of_row;
        // The build routes every row by the comparisons a traversal makes, so
        // its leaf ids give exactly the tree's predictions on those rows.
        std::vector<double> values;
        if (newton) {
            values = newton_leaf_values(leaf, learner.tree.n_leaves(), g, H[c], w, options.min_hessian,
                                        loss.newton_scale());
            learner.tree = std::move(learner.tree).with_leaf_values(values);
        } else {
            values = learner.tree.leaf_values();
        }
        const double lr = learner.learning_rate;
        double* scores = F[c].data();
        const int* leaf_of = leaf.data();
        const double* value = values.data();
        pelm::parallel_ranges(F[c].size(), pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t r = b; r < e; ++r) scores[r] += lr * value[leaf_of[r]];
        });
        if (block_scores != nullptr) block_scores->add_on_kept(c, leaf, values, lr);
    };
    if (K == 1) {
        grow(0);
    } else {
        pelm::parallel_for(K, grow);
    }
    for (Eigen::Index k = 0; k < K; ++k) {
        const std::size_t c = static_cast<std::size_t>(k);
        ens.lists[c]->push_back(std::move(learners[c]));
    }
}

void OstrelBase::score_base(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens) const {
    held.F.assign(ens.lists.size(), Eigen::VectorXd());
    for (std::size_t k = 0; k < ens.lists.size(); ++k) {
        held.F[k] = Eigen::VectorXd::Constant(held.X.rows(), *ens.base[k]);
    }
    held.tracker.record(loss.held_out_loss(held.F, held.w));
}

bool OstrelBase::score_round(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens) const {
    for (std::size_t k = 0; k < ens.lists.size(); ++k) {
        const WeakLearner& learner = ens.lists[k]->back();
        learner.tree.predict_into(held.X, held.tree_out);
        const double lr = learner.learning_rate;
        Eigen::VectorXd& scores = held.F[k];
        for (Eigen::Index r = 0; r < scores.size(); ++r) scores[r] += lr * held.tree_out[r];
    }
    return held.tracker.record(loss.held_out_loss(held.F, held.w));
}

bool OstrelBase::keep_best_learners(const HeldOutRows& held, const Ensembles& ens) {
    if (!held.truncates() || ens.lists.empty()) return false;
    const std::size_t kept = static_cast<std::size_t>(held.tracker.best_count());
    if (kept >= ens.lists.front()->size()) return false;
    for (std::vector<WeakLearner>* list : ens.lists) {
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(kept), list->end());
    }
    return true;
}

OstrelBase::LoopEnd OstrelBase::run_boosting(BoostingLoss& loss, const Ensembles& ens, const pelm::MatrixView& X,
                                             const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight,
                                             TrainingBlock& block, HeldOutRows* held, bool plain,
                                             const FitOptions& options, FitWorkspace& ws) {
    LoopEnd end;
    Columns Y_t = loss.block_targets(block);
    const Eigen::Index m = block.rows().rows();
    const Eigen::Index K = loss.outputs();
    const bool weighted = sample_weight != nullptr;
    const bool snapshots = held && held->truncates();

    if (plain) {
        const Eigen::VectorXd base = loss.initial_scores(Y_t, block.weights(), nullptr, nullptr);
        for (Eigen::Index k = 0; k < K; ++k) *ens.base[static_cast<std::size_t>(k)] = base[k];
        Columns F = constant_columns(base, m);
        if (held) score_base(*held, loss, ens);
        for (std::int32_t round = 0; round < config_.n_rounds; ++round) {
            fit_round(round, loss, ens, block.rows(), ws.X_binned, Y_t, block.weights(), F, nullptr, options);
            if (held) {
                score_round(*held, loss, ens);
                if (held->tracker.should_stop()) break;
            }
        }
        if (held && keep_best_learners(*held, ens)) F = ensemble_scores(ens, block.rows());
        state_.fitted = true;
        end.F_t = std::move(F);
        return end;
    }

    GeometryResampler resampler(*this, ws);
    Columns T;  // targets of the set's rows
    {
        OstrelBase::ResampleResult R = resampler.resample(block, block.y, 0);
        state_.n_init_reduced = static_cast<std::int32_t>(R.reduced_indices.size());
        state_.init_noise_modulation = R.noise_modulation;
        state_.last_noise_modulation = R.noise_modulation;
        Eigen::VectorXd y_set = std::move(R.y);
        resampler.accept(R);
        T = loss.signal_is_output() ? Columns{std::move(y_set)} : resampler.carry(Y_t);
    }
    double nm = state_.init_noise_modulation;
    const Eigen::VectorXd base = loss.initial_scores(Y_t, block.weights(), &T, weighted ? &resampler.w() : nullptr);
    for (Eigen::Index k = 0; k < K; ++k) *ens.base[static_cast<std::size_t>(k)] = base[k];
    Columns F_r = constant_columns(base, resampler.rows());
    // Scores of the block's rows (see BlockScores: read them through
    // update() or, between updates, only at kept rows).
    BlockScores block_scores;
    block_scores.reset(constant_columns(base, m), ens.lists);
    block_scores.follow_set(&resampler.kept(), m);

    // Scores of the set's rows: kept rows from the training rows' scores,
    // synthetic rows from every learner.
    const auto scores_from_training_rows = [&]() {
        const Columns& F_t = block_scores.scores();
        const std::vector<std::int32_t>& idx = resampler.kept();
        const Eigen::Index n_real = static_cast<Eigen::Index>(idx.size());
        const std::int32_t s = resampler.n_synthetic();
        Columns synthetic;
        if (s > 0) synthetic = ensemble_scores(ens, resampler.X().bottomRows(s));
        for (Eigen::Index k = 0; k < K; ++k) {
            const std::size_t c = static_cast<std::size_t>(k);
            F_r[c].resize(resampler.rows());
            for (Eigen::Index r = 0; r < n_real; ++r) F_r[c][r] = F_t[c][idx[static_cast<std::size_t>(r)]];
            if (s > 0) F_r[c].tail(s) = synthetic[c];
        }
    };

    // The state to keep when the held-out rows end the fit after a later
    // round than the best.
    GeometrySnapshot snapshot;
    if (held) score_base(*held, loss, ens);
    if (snapshots) take_snapshot(snapshot, resampler.model(), block);

    bool small = config_.auto_expand && config_.min_train_samples > m;
    int block_finite = -1;  // whether every entry of the block's rows is finite (-1: not known yet)
    Columns G;
    Eigen::VectorXd signal;

    for (std::int32_t i = 0; i < config_.n_rounds; ++i) {
        if (config_.refit_interval > 0 && i > 0 && i % config_.refit_interval == 0) {
            bool switched = false;
            if (block.sampling) {
                next_training_block(block, X, y, config_.random_state, sample_weight);
                Y_t = loss.block_targets(block);
                ws.X_binned = state_.binner.transform(block.rows());
                resampler.new_block();  // the next resampling fits a new model on the new block
                block_scores.reset(ensemble_scores(ens, block.rows()), ens.lists);
                nm = 1.0;
                small = config_.auto_expand && config_.min_train_samples > block.block_n;
                switched = true;
                block_finite = -1;
            }
            loss.training_gradients(Y_t, block_scores.update(ens.lists, block.rows()), G, signal);

            if (config_.convergence_tol > 0.0 && converged(mean_abs(signal, block.weights()), i)) break;

            const bool guarded = config_.noise_guard && config_.auto_noise && small;
            if (!switched && guarded && config_.refit_noise_floor > nm) {
                scores_from_training_rows();
            } else {
                if (snapshots) detach_snapshot(snapshot, resampler.model());
                // The set's rows are the block's kept rows: drop the copy
                // while the resampling builds the next set.
                resampler.release_rows();
                OstrelBase::ResampleResult R = resampler.resample(block, signal, i);
                nm = R.noise_modulation;
                state_.last_noise_modulation = nm;
                // The set's first rows are copies of block rows: once the
                // block is known finite only the synthetic rows need a look.
                if (block_finite < 0) {
                    const pelm::MatrixView& B = block.rows();
                    block_finite = rows_finite(B.data(), B.outerStride(), B.cols(), 0, B.rows()) ? 1 : 0;
                }
                const Eigen::Index n_kept = static_cast<Eigen::Index>(R.reduced_indices.size());
                const bool rows_ok =
                    (block_finite == 1 || rows_finite(R.X.data(), R.X.rows(), R.X.cols(), 0, n_kept)) &&
                    rows_finite(R.X.data(), R.X.rows(), R.X.cols(), n_kept, R.X.rows());
                const bool discard = !rows_ok || !all_finite(R.y) || (guarded && config_.refit_noise_floor > nm);
                if (discard) {
                    // The previous set and its targets stay; after a block
                    // switch its kept rows no longer index the block, so
                    // scores (and codes) come from the rows themselves.
                    resampler.restore_rows(block.rows());
                    if (switched) {
                        F_r = ensemble_scores(ens, resampler.X());
                    } else {
                        scores_from_training_rows();
                    }
                } else {
                    Eigen::VectorXd g_set = std::move(R.y);
                    resampler.accept(R);
                    const Columns G_set = loss.signal_is_output() ? Columns{std::move(g_set)} : resampler.carry(G);
                    scores_from_training_rows();
                    T = loss.targets_from_gradients(G_set, F_r);
                }
            }
            block_scores.follow_set(resampler.kept_in_block() ? &resampler.kept() : nullptr, block.rows().rows());
        }

        fit_round(i, loss, ens, resampler.X(), resampler.codes(ws.X_binned, state_.binner), T,
                  weighted ? &resampler.w() : nullptr, F_r, &block_scores, options);
        if (held) {
            if (score_round(*held, loss, ens) && snapshots) take_snapshot(snapshot, resampler.model(), block);
            if (held->tracker.should_stop()) break;
        }
    }
    Columns F_t;
    if (held && keep_best_learners(*held, ens)) {
        restore_snapshot(snapshot, resampler.model(), block, X, y, sample_weight);
        F_t = ensemble_scores(ens, block.rows());
    } else {
        F_t = std::move(block_scores.update(ens.lists, block.rows()));
    }
    block_scores = BlockScores();

    std::vector<double>().swap(ws.noise_scratch);
    RowMajorMatrixXd().swap(ws.knn_scratch);
    state_.fitted = true;
    end.F_t = std::move(F_t);
    std::shared_ptr<pelm::PELM> slot = std::move(resampler.model());
    // The set's rows, targets and scores go before the geometry state is
    // handed over.
    resampler.clear();
    Columns().swap(T);
    Columns().swap(F_r);
    Columns().swap(G);
    Eigen::VectorXd().swap(signal);
    if (slot && slot->fitted) {
        // The rows the model was fitted on (the current block: a block
        // switch fits a new model, a restored snapshot brings its block back).
        if (slot->X.rows() != slot->X_z.rows()) slot->X = block.rows();
        // The model's whitened rows and partition ids are the estimator's:
        // no copy is kept beside them.
        state_.model = std::move(slot);
        state_.own_X_z.reset();
        state_.own_partition_ids.reset();
        end.geometry_state = true;
    }
    return end;
}

}  // namespace ostrel
