// The boosting loop over K outputs, shared by every estimator. Each round
// fits one tree per output to that output's pseudo-residuals (the loss says
// which), sets its leaf values by the fit's leaf rule (the tree's own means,
// or Newton steps: newton_leaves.h) or the loss's own (its leaf_values) and
// adds its shrunken predictions to the raw scores. Which rows the round fits
// on, with which targets, weights and scores, the fit's row strategy says
// (row_strategy.h): the training rows themselves, or a geometry-resampled
// set it rebuilds at refit rounds. Before every round the fit's interruption
// check may end it (fit_interrupt.h); after every round its observer hears
// how it stands and may end it too (round_observer.h).

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "ostrel/block_scores.h"
#include "ostrel/boosting_loss.h"
#include "ostrel/finite.h"
#include "ostrel/fit_interrupt.h"
#include "ostrel/newton_leaves.h"
#include "ostrel/round_trees.h"
#include "ostrel/row_offsets.h"
#include "ostrel/trainer.h"
#include "pelm/monotone_leaves.h"
#include "pelm/parallel.h"
#include "pelm/tree_grower.h"

namespace ostrel {

LoopEnd Trainer::boost(BoostingLoss& loss, const Ensembles& ens, RowStrategy& strategy, HeldOutRows* held,
                       TrainingScores* train) {
    std::int32_t first = 0;
    if (options_.resume) {
        // The fitted rounds stay as they are; the loop goes on after them.
        strategy.resume_scores();
        first = static_cast<std::int32_t>(ens.lists.front()->size());
    } else {
        const Eigen::VectorXd base = strategy.initial_scores();
        for (std::size_t k = 0; k < ens.base.size(); ++k) *ens.base[k] = base[static_cast<Eigen::Index>(k)];
        strategy.start_scores(base);
    }
    const HeldOutMetric& metric = options_.held_out_metric;
    const RowOffsets* offsets = options_.offsets.get();
    if (held) {
        score_base(*held, loss, ens, metric, offsets != nullptr ? &offsets->held : nullptr);
        strategy.keep_as_best();
    }
    if (train) {
        score_base(train->rows(), train->loss(), ens, train->observer().train_metric,
                   offsets != nullptr ? &offsets->observed : nullptr);
    }
    const bool observed = options_.observer != nullptr;
    for (std::int32_t round = first; round < config_.n_rounds; ++round) {
        check_interrupt(ws_.interrupt);
        if (!strategy.prepare(round)) break;
        fit_round(round, loss, ens, strategy.rows());
        if (held && score_round(*held, loss, ens, metric)) strategy.keep_as_best();
        if (observed && observe_round(round + 1, held, train, ens)) break;
        if (held && held->tracker.should_stop()) break;
    }
    if (train) options_.observer->train_loss = train->rows().tracker.losses();
    const bool truncated = held != nullptr && keep_best_learners(*held, ens);
    model_.fitted = true;
    return strategy.finish(truncated);
}

void Trainer::fit_round(std::int32_t round, BoostingLoss& loss, const Ensembles& ens, const RoundRows& rows) {
    const FitOptions& options = options_;
    const Eigen::VectorXd* w = rows.w;
    Columns& F = rows.F;
    const Eigen::Index K = loss.outputs();
    const std::vector<std::int32_t> no_binary_features;
    pelm::TreeParams round_params = tree_params(round);
    round_params.split_strategy = options.split_strategy;
    round_params.histograms = options.histograms;
    round_params.monotone = options.monotone;
    round_params.interaction_groups = options.interaction_groups;
    round_params.missing_directions = options.missing_values;
    const bool newton = options.leaf_rule == LeafRule::Newton;
    // Every output's pseudo-residuals (and hessians) from the scores at the
    // start of the round: no tree of the round has changed F yet.
    Columns& G = round_G_;
    Columns& H = round_H_;
    loss.round_gradients(rows.T, F, G, newton ? &H : nullptr);
    std::vector<WeakLearner> learners(static_cast<std::size_t>(K));
    // One output's tree: fitted to that output's pseudo-residuals, then added
    // to its own scores. The outputs' trees are independent, so with several
    // outputs they grow as parallel tasks.
    const auto grow = [&](std::int64_t k) {
        const std::size_t c = static_cast<std::size_t>(k);
        Eigen::VectorXd& g = G[c];
        if (!all_finite_parallel(g.data(), static_cast<std::size_t>(g.size()))) g.setZero();
        WeakLearner& learner = learners[c];
        learner = prepare_learner();
        pelm::TreeParams params = round_params;
        params.random_state = tree_seed(K, round, config_.random_state, k);
        // Binned by the estimator's (the binner's) edges; the tree keeps none.
        pelm::GrownTree grown = pelm::TreeGrower(params).grow(rows.X, rows.codes, model_.feature_indices,
                                                              no_binary_features, g, model_.binner.edges, w,
                                                              rows.column_codes);
        learner.tree = std::move(grown.tree);
        const Eigen::VectorXi& leaf = grown.leaf_of_row;
        // The build routes every row by the comparisons a traversal makes, so
        // its leaf ids give exactly the tree's predictions on those rows.
        std::vector<double> values;
        if (newton) {
            values = newton_leaf_values(leaf, learner.tree.n_leaves(), g, H[c], w, options.min_hessian,
                                        loss.newton_scale());
        } else {
            const LeafRows leaf_rows{leaf, learner.tree.n_leaves(), rows.T[c], F[c], g, w, options.min_hessian};
            values = loss.leaf_values(leaf_rows);
        }
        if (values.empty()) {
            values = learner.tree.leaf_values();
        } else {
            learner.tree = std::move(learner.tree).with_leaf_values(values);
        }
        pelm::make_monotone(learner.tree, values, options.monotone);
        const double lr = learner.learning_rate;
        double* scores = F[c].data();
        const int* leaf_of = leaf.data();
        const double* value = values.data();
        pelm::parallel_ranges(F[c].size(), pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t r = b; r < e; ++r) scores[r] += lr * value[leaf_of[r]];
        });
        if (rows.block_scores != nullptr) rows.block_scores->add_on_kept(c, leaf, values, lr);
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

bool Trainer::observe_round(std::int32_t rounds, const HeldOutRows* held, TrainingScores* train,
                            const Ensembles& ens) {
    RoundObserver& observer = *options_.observer;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RoundReport report{rounds, nan, nan};
    if (train) {
        score_round(train->rows(), train->loss(), ens, observer.train_metric);
        report.train_loss = train->rows().tracker.losses().back();
    }
    if (held) report.validation_loss = held->tracker.losses().back();
    return observer.on_round && observer.on_round(report);
}

void Trainer::score_base(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens,
                         const HeldOutMetric& metric, const Columns* offsets) const {
    held.F.assign(ens.lists.size(), Eigen::VectorXd());
    for (std::size_t k = 0; k < ens.lists.size(); ++k) {
        held.F[k] = Eigen::VectorXd::Constant(held.X.rows(), *ens.base[k]);
    }
    add_offsets(held.F, offsets);
    held.tracker.record(metric ? metric(held.F) : loss.held_out_loss(held.F, held.w));
}

bool Trainer::score_round(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens,
                          const HeldOutMetric& metric) const {
    for (std::size_t k = 0; k < ens.lists.size(); ++k) {
        const WeakLearner& learner = ens.lists[k]->back();
        learner.tree.predict_into(held.X, held.tree_out);
        const double lr = learner.learning_rate;
        Eigen::VectorXd& scores = held.F[k];
        for (Eigen::Index r = 0; r < scores.size(); ++r) scores[r] += lr * held.tree_out[r];
    }
    return held.tracker.record(metric ? metric(held.F) : loss.held_out_loss(held.F, held.w));
}

bool Trainer::keep_best_learners(const HeldOutRows& held, const Ensembles& ens) {
    if (!held.truncates() || ens.lists.empty()) return false;
    const std::size_t kept = static_cast<std::size_t>(held.tracker.best_count());
    if (kept >= ens.lists.front()->size()) return false;
    for (std::vector<WeakLearner>* list : ens.lists) {
        list->erase(list->begin() + static_cast<std::ptrdiff_t>(kept), list->end());
    }
    return true;
}

}  // namespace ostrel
