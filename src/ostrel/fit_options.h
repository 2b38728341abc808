#pragma once
// Options of one fit that are not part of an estimator's configuration
// (OstrelConfig): how leaf values are computed, which multiclass loss the
// multiclass classifier boosts, which loss (and its parameters) the regressor
// boosts, and whether a fit skips geometry resampling.
// Every default gives exactly the fit without options.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/config_choices.h"
#include "ostrel/custom_loss.h"
#include "ostrel/fit_interrupt.h"
#include "ostrel/round_observer.h"
#include "ostrel/row_offsets.h"
#include "pelm/binner.h"
#include "pelm/tree_params.h"

namespace ostrel {

// How a tree's leaf values are set once the tree has grown (its splits come
// from the pseudo-residuals g either way).
enum class LeafRule {
    // The (weighted) mean of g over the leaf's rows, or the loss's own leaf
    // rule where it has one (the regressor's quantile, Huber and log-link
    // losses: regression_losses.h).
    Gradient,
    // The loss's Newton step: scale x Σ w g / max(Σ w h, min_hessian) over
    // the leaf's rows, h being the loss's hessian at the rows' scores, scale
    // its newton_scale() (boosting_loss.h). Losses with hessians only: the
    // classifiers' and the regressor's log-link losses.
    Newton,
};

// The loss of the multiclass classifier.
enum class MulticlassLoss {
    // K logistic outputs, each class against the rest (one_vs_rest_loss.h).
    OneVsRest,
    // Cross-entropy of the softmax across the K outputs (multinomial_loss.h).
    Softmax,
};

// The regressor's loss of a fit, with its parameters (each read by its own
// losses only).
struct LossOptions {
    // The loss; without one the configuration's `loss` is read leniently
    // (regression_loss_code).
    std::optional<RegressionLoss> loss;
    // The quantile loss's level, and the share of the absolute residuals the
    // Huber loss leaves quadratic when it has no huber_delta: in (0, 1).
    double alpha = 0.9;
    // The Huber loss's threshold (> 0 and finite); without one, each round's
    // threshold is the alpha-quantile of the rows' absolute residuals.
    std::optional<double> huber_delta;
    // The Tweedie loss's power, in (1, 2).
    double power = 1.5;
};

// The targets a geometry refit gives the synthetic rows of a classifier.
enum class SyntheticTargets {
    // Their neighbours' interpolated pseudo-residuals plus the probabilities
    // at their own scores, which can leave [0, 1] (the estimators' own rule).
    Carried,
    // The same, clipped into the loss's domain (soft_targets.h), so that no
    // Newton step on them runs away.
    Clipped,
};

struct FitOptions {
    LeafRule leaf_rule = LeafRule::Gradient;
    // The smallest hessian sum a Newton leaf divides by: a leaf whose Σ w h
    // is below it is divided by min_hessian instead, which bounds the steps
    // of nearly pure leaves. >= 0 and finite.
    double min_hessian = 1e-3;
    MulticlassLoss multiclass_loss = MulticlassLoss::OneVsRest;
    // The synthetic rows' targets on the geometry path (the classifiers';
    // the regressor's losses have no domain to clip to).
    SyntheticTargets synthetic_targets = SyntheticTargets::Carried;
    // With auto_noise on the geometry path: the noise modulation is estimated
    // at a block's first resampling and at every noise_every-th refit after
    // it; the refits between reuse the last estimate (1: every resampling
    // estimates, the estimators' own rule). >= 1.
    std::int32_t noise_every = 1;
    // With auto_noise on the geometry path: the noise estimate's probe rows
    // are drawn at a block's first resampling and their neighbour lists kept
    // for its refits (the whitened rows do not change between them), instead
    // of drawing new probes at every resampling (the estimators' own rule).
    bool keep_noise_probes = false;
    // Boost on the training rows themselves (no geometry resampling), for
    // any d_geom_threshold and for the multiclass classifier too.
    bool plain = false;
    // How the boosting trees' nodes choose their splits: one random split
    // point per feature (the estimators' own rule) or the best over every
    // feature and bin.
    pelm::SplitStrategy split_strategy = pelm::RandomPerFeature;
    // How the estimator's binner cuts columns of few distinct values.
    pelm::BinRule bin_rule = pelm::BinRule::Quantile;
    // Where the boosting trees' node histograms come from: each node's own
    // rows (the estimators' own rule), or the smaller child's rows and the
    // parent's histograms minus those for the larger child
    // (pelm/sibling_split_search.h), about half the histogram work.
    pelm::HistogramRule histograms = pelm::HistogramRule::Direct;
    // The regressor's loss (ignored by the classifiers).
    LossOptions loss;
    // Empty, or per column of X: +1 (-1) makes every boosting tree, and so
    // the ensemble, non-decreasing (non-increasing) in that column, 0 leaves
    // it free. Splits against a direction are refused and each tree's final
    // leaf values bounded (pelm/monotone_leaves.h). Single-output estimators
    // only.
    std::vector<std::int8_t> monotone;
    // Empty, or groups of columns of X that may appear together on a path
    // of a boosting tree: a node splits only on columns that share a group
    // with every column split on above it (pelm/interaction_sets.h).
    std::vector<std::vector<std::int32_t>> interaction_groups;
    // Null, or asked before every round and between the steps of a geometry
    // refit whether the caller wants the fit stopped (fit_interrupt.h): the
    // fit then throws FitInterrupted and leaves the estimator unfitted.
    // Changes no result of a fit that runs to its end.
    std::shared_ptr<FitInterrupt> interrupt;
    // Null, or told after every round how the fit stands, and able to end it
    // there; its training rows, when it has any, are scored every round
    // (round_observer.h). Changes no learner of a fit it does not end.
    std::shared_ptr<RoundObserver> observer;
    // Empty, or what held-out rows are scored by instead of the loss's own
    // held_out_loss: their raw scores (one vector per output) to a number,
    // lower is better (round_observer.h). Early stopping, the best round and
    // the recorded validation losses follow it.
    HeldOutMetric held_out_metric;
    // Null, or the loss of a single-output fit as its caller's derivatives
    // (custom_loss.h), in place of the estimator's own loss: plain path,
    // leaves by Newton steps.
    std::shared_ptr<const Objective> objective;
    // Missing (NaN) cells in X, the held-out rows and the training-score
    // rows: each column with some keeps a bin for them, and every split
    // learns the side they go to (the heavier side for a column without
    // any; pelm/missing_bin.h). Plain path only.
    bool missing_values = false;
    // Empty, or one flag per column of X: a flagged column holds level codes
    // 0, 1, 2, ... (NaN missing, any other value a level the fit never saw)
    // and its splits send a set of levels left (pelm/category_set.h). Plain
    // path only.
    std::vector<std::uint8_t> categorical;
    // Continue the estimator's fitted model instead of starting a new one:
    // keep its bins, initial score and learners and boost rounds
    // learners .. n_rounds - 1 on top, on the plain path and without
    // held-out rows. The same rounds give the same learners, bit for bit, as
    // the fit of n_rounds in one go. Single-output estimators only.
    bool resume = false;
    // Null, or per-row offsets of the raw score of the training rows, the
    // held-out rows and the observer's rows (row_offsets.h): plain path
    // without block sampling only. Null gives exactly the fit without them.
    std::shared_ptr<const RowOffsets> offsets;
};

// Why a fit with missing values is refused on the geometry path, which
// whitens and measures distances between the rows.
inline constexpr const char* kMissingNeedsPlain =
    "missing values and categorical columns need the plain path: the geometry path reads every cell of every row";

// Option values from their names: "gradient" / "newton" and "one_vs_rest" /
// "softmax". Throw std::invalid_argument naming the option and its valid
// values for any other name.
LeafRule parse_leaf_rule(const std::string& name);
MulticlassLoss parse_multiclass_loss(const std::string& name);
// "carried" / "clipped".
SyntheticTargets parse_synthetic_targets(const std::string& name);
// "per_refit" (false) / "per_block" (true): FitOptions::keep_noise_probes.
bool parse_noise_probes(const std::string& name);
// "random" / "best".
pelm::SplitStrategy parse_split_strategy(const std::string& name);
// "quantile" / "distinct".
pelm::BinRule parse_bin_rule(const std::string& name);
// "direct" / "subtract".
pelm::HistogramRule parse_histogram_rule(const std::string& name);

// Throws std::invalid_argument unless min_hessian is finite and >= 0 and the
// loss parameters lie in their ranges (LossOptions).
void check_fit_options(const FitOptions& options);

}  // namespace ostrel
