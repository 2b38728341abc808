/*
 * Runs the fitting and prediction shared by the single-output estimators, whose subclasses supply
 * the loss. The fit entry points meet in boost_rows, which picks plain boosting or the geometry
 * path, prepares state_ and hands the rounds to a Trainer: fit_checked brings an in-memory matrix
 * there, fit_rows a row source. Inputs are checked first, so most bad arguments throw before the
 * model is touched. Prediction, importances and the geometry accessors then read what the fit left
 * in state_, which a new fit replaces unless it resumes.
 */
#include "ostrel/ostrel_base.h"

#include <algorithm>
#include <optional>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/custom_loss.h"
#include "ostrel/ensembles.h"
#include "ostrel/fit_checks.h"
#include "ostrel/forest_scorer.h"
#include "ostrel/knn_assign.h"
#include "ostrel/trainer.h"
#include "ostrel/training_block.h"
#include "pelm/pelm.h"

namespace ostrel {

OstrelBase::OstrelBase(OstrelConfig cfg) : config_(std::move(cfg)) {}

// The default for estimators with no single-output loss: the shared fit paths end here with an
// exception unless a subclass overrides this or make_fit_loss, or the options carry a custom
// objective.
std::unique_ptr<SingleOutputLoss> OstrelBase::make_loss(const Eigen::VectorXd* /*y_val*/) const {
    throw std::logic_error("this estimator has no single-output loss: fit it with its own fit");
}

// The hook for losses that depend on the fit options; by default the options are ignored and
// make_loss decides.
std::unique_ptr<SingleOutputLoss> OstrelBase::make_fit_loss(const Eigen::VectorXd* y_val,
                                                            const FitOptions& /*options*/) const {
    return make_loss(y_val);
}

// A custom objective takes precedence over the estimator's own loss. boost_rows calls this again
// for the observer's rows, so both losses are chosen by the same rule.
std::unique_ptr<SingleOutputLoss> OstrelBase::fit_loss(const Eigen::VectorXd* y_val, const FitOptions& options) const {
    if (options.objective) return std::make_unique<CustomLoss>(options.objective, y_val);
    return make_fit_loss(y_val, options);
}

// `hessians` tells whether the loss has second derivatives; it matters only for the Newton leaf
// rule on a single output, as multiclass fits pass that test regardless.
void OstrelBase::check_options(const FitOptions& options, bool multiclass, bool hessians) const {
    check_fit_options(options);
    if (multiclass && options.resume) {
        throw std::invalid_argument("resume applies to the single-output estimators only");
    }
    if (multiclass && options.objective) {
        throw std::invalid_argument("a custom loss applies to the single-output estimators only, not to the "
                                    "multiclass classifier");
    }
    if (multiclass && !options.monotone.empty()) {
        // Each class's scores could be bounded, but the softmax of several
        // monotone scores is not monotone.
        throw std::invalid_argument(
            "monotone constraints apply to the single-output estimators only, not to the multiclass classifier");
    }
    if (!multiclass && options.multiclass_loss != MulticlassLoss::OneVsRest) {
        throw std::invalid_argument(
            "multiclass_loss applies to the multiclass classifier only; this estimator has one output");
    }
    if (options.leaf_rule == LeafRule::Newton && !multiclass && !hessians) {
        throw std::invalid_argument(
            "leaf_rule 'newton' applies to the classifiers and the log-link losses only: the regressor's loss "
            "has no Newton step other than its leaf values; use leaf_rule 'gradient'");
    }
}

void OstrelBase::fit_boosting(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                              const Eigen::VectorXd* sample_weight, const FitOptions& options) {
    fit_checked(X, y, sample_weight, nullptr, nullptr, options);
}

FitRecord OstrelBase::fit_boosting(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                                   const Eigen::MatrixXd& X_val, const Eigen::VectorXd& y_val,
                                   const StoppingRule& rule, const Eigen::VectorXd* sample_weight,
                                   const Eigen::VectorXd* sample_weight_val, const FitOptions& options) {
    HeldOutRows held(X_val, rule, sample_weight_val);
    fit_checked(X, y, sample_weight, &y_val, &held, options);
    // Taken after the fit, so the learner count is that of the finished model.
    return fit_record(&held, state_.learners.size());
}

FitRecord OstrelBase::fit_rows(const RowSource& source, const Eigen::VectorXd* y_val, HeldOutRows* held,
                               const FitOptions& options) {
    // The loss comes before the option checks because its has_hessians() decides whether Newton
    // leaves are allowed.
    const std::unique_ptr<SingleOutputLoss> loss = fit_loss(y_val, options);
    check_options(options, false, loss->has_hessians());
    check_training_shape(source.rows(), source.cols(), config_);
    // Held-out data is checked before any boosting; y_val may be dereferenced below only because
    // it comes together with `held`.
    check_held(source.cols(), y_val, held, options.missing_values);
    if (options.observer) check_observer_rows(*options.observer, source.cols(), 1, options.missing_values);
    if (held) loss->check_targets(*y_val, "y_val", false);
    bool sampled = false;
    boost_rows(source, *loss, held, options, sampled);
    // Only the last block's scores are known: none are kept.
    state_.train_predictions.resize(0);
    return fit_record(held, state_.learners.size());
}

// The common path of both in-memory fits. `y_val` and `held` must be both null or both set: the
// checks dereference y_val whenever held is given.
void OstrelBase::fit_checked(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                             const Eigen::VectorXd* sample_weight, const Eigen::VectorXd* y_val,
                             HeldOutRows* held, const FitOptions& options) {
    const std::unique_ptr<SingleOutputLoss> loss = fit_loss(y_val, options);
    check_options(options, false, loss->has_hessians());
    check_training_matrix(X, config_, options.missing_values);
    const Eigen::Index n = X.rows();
    // The lengths must agree before the weights and targets are looked at, since X, y and the
    // weights are read as parallel rows from here on.
    if (y.size() != n) {
        throw std::invalid_argument("y has " + std::to_string(y.size()) + " entries but X has " +
                                    std::to_string(n) + " rows");
    }
    if (sample_weight) check_sample_weight(*sample_weight, n, "sample_weight", "X");
    check_held(X.cols(), y_val, held, options.missing_values);
    if (options.observer) check_observer_rows(*options.observer, X.cols(), 1, options.missing_values);
    loss->check_targets(y, "y", true);
    if (held) loss->check_targets(*y_val, "y_val", false);

    bool sampled = false;
    LoopEnd end = boost_rows(MatrixRows(X, y, sample_weight), *loss, held, options, sampled);
    if (end.geometry_state) {
        // Without block sampling the loop's scores are those of every
        // training row (the same additions in the same order as scoring X
        // again); with it they cover only the last block.
        state_.train_predictions = sampled ? predict_from_trees(X, -1) : std::move(end.F_t[0]);
    }
}

// Called before the Trainer exists and before any learner is dropped, so a refused resume leaves
// the fitted model as it was.
void OstrelBase::check_resumable(bool plain, bool held) const {
    if (!state_.fitted) throw std::invalid_argument("resume continues a fitted model: this estimator is not fitted");
    if (!plain) throw std::invalid_argument("resume continues plain boosting only, not the geometry path");
    if (held) throw std::invalid_argument("resume continues a fit without held-out rows");
    // n_rounds is the total, not the number to add: with 100 rounds fitted, 150 is accepted, 100
    // also passes, and 99 throws. The max keeps a negative setting from turning into a huge
    // unsigned count.
    if (state_.learners.size() > static_cast<std::size_t>(std::max(config_.n_rounds, 0))) {
        throw std::invalid_argument("resume adds rounds: n_rounds = " + std::to_string(config_.n_rounds) +
                                    " is below the " + std::to_string(state_.learners.size()) + " rounds fitted");
    }
}

// Does nothing without held-out rows. With them the matrix is checked against the training column
// count d, then the targets and optional weights against the held-out row count.
void OstrelBase::check_held(Eigen::Index d, const Eigen::VectorXd* y_val, const HeldOutRows* held,
                            bool missing_ok) {
    if (!held) return;
    check_held_out(d, held->X, held->rule, missing_ok);
    check_held_out_targets(*y_val, held->X.rows(), "y_val", "entries");
    if (held->w) check_sample_weight(*held->w, held->X.rows(), "sample_weight_val", "X_val");
}

// `sampled` is an output: it tells fit_checked whether the loop's final scores cover every
// training row or just the last block.
LoopEnd OstrelBase::boost_rows(const RowSource& source, SingleOutputLoss& loss, HeldOutRows* held,
                               const FitOptions& options, bool& sampled) {
    const Eigen::Index d = source.cols();
    // Plain boosting is used on request, when the loss does not resample, or when there are few
    // enough columns: a threshold of 10 sends 10 columns to the plain path and 11 to the geometry
    // path. A threshold of 0 or less turns the column rule off.
    const bool plain = options.plain || !loss.resamples() ||
                       (config_.d_geom_threshold > 0 && d <= config_.d_geom_threshold);
    if (options.resume) check_resumable(plain, held != nullptr);
    // Tested against the resolved path rather than options.plain, so missing values and
    // categorical columns are also accepted when the loss or the column count leads to plain
    // boosting.
    if ((options.missing_values || !options.categorical.empty()) && !plain) {
        throw std::invalid_argument(kMissingNeedsPlain);
    }
    Trainer trainer(config_, state_, options);
    if (options.resume) {
        trainer.resume(source);
    } else {
        // A fresh fit drops the old learners before the trainer starts, whereas a resumed one
        // keeps them and appends. The max matters here too: a negative n_rounds cast to size_t
        // would ask for an enormous reservation.
        state_.learners.clear();
        state_.learners.reserve(static_cast<std::size_t>(std::max(config_.n_rounds, 0)));
        trainer.start(source);
    }
    TrainingBlock block = first_training_block(source, config_);
    sampled = block.sampling;

    // Points at the members of state_ themselves, so the learners and the base score need no
    // copying back after the loop.
    const Ensembles ens{{&state_.learners}, {&state_.base_prediction}};
    std::optional<TrainingScores> train;
    // The observer's scores need a loss built on the observer's own targets, hence the factory
    // that passes them to fit_loss as y_val. An observer without rows gets no such scores and the
    // trainer receives null.
    if (options.observer && options.observer->X.rows() > 0) {
        train.emplace(*options.observer, [this, &options](const Eigen::MatrixXd&, const Eigen::VectorXd& y) {
            return std::unique_ptr<BoostingLoss>(fit_loss(&y, options));
        });
    }
    return trainer.fit(loss, ens, source, block, held, plain, train ? &*train : nullptr);
}

// Base score plus the learning-rate-scaled output of the first n_trees trees: base 2 with trees
// giving 1 and -3 at rate 0.1 makes 2 + 0.1 - 0.3 = 1.8. A negative n_trees means all trees, a
// number above the ensemble size is capped, and 0 gives the base score alone.
Eigen::VectorXd OstrelBase::predict_from_trees(const pelm::MatrixView& X, int n_trees) const {
    const Eigen::Index n = X.rows();
    const std::vector<WeakLearner>& learners = state_.learners;
    std::size_t count = learners.size();
    if (n_trees >= 0) count = std::min(count, static_cast<std::size_t>(n_trees));
    const std::size_t d = state_.feature_indices.size();
    // With no trees to evaluate, no column is read, so the width of X is not tested.
    if (count > 0 && X.cols() != static_cast<Eigen::Index>(d)) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, the model was fitted on " +
                                    std::to_string(d));
    }
    Eigen::VectorXd out = Eigen::VectorXd::Constant(n, state_.base_prediction);
    std::vector<ForestScorer> scorer(1);
    for (std::size_t t = 0; t < count; ++t) scorer[0].add(learners[t].tree, learners[t].learning_rate);
    ForestScorer::accumulate_in_blocks(scorer, X, n, nullptr, {out.data()});
    return out;
}

Eigen::VectorXd OstrelBase::predict_raw(const pelm::MatrixView& X) const {
    if (!state_.fitted) throw std::runtime_error("Model not fitted");
    return predict_from_trees(X, -1);
}

// Sums the trees' importances per feature and scales them to add up to 1: sums of 3 and 1 become
// 0.75 and 0.25. Trees count equally, without their learning rates. An empty model returns an
// empty vector.
std::vector<double> OstrelBase::feature_importances() const {
    if (state_.learners.empty()) return {};
    const std::size_t d = state_.feature_indices.size();
    std::vector<double> acc(d, 0.0);
    for (const WeakLearner& learner : state_.learners) {
        const std::vector<double>& imp = learner.tree.feature_importances();
        // Bounds the sum by the shorter length, so a tree reporting fewer or more entries than
        // there are features cannot run past either vector.
        const std::size_t k = std::min(d, imp.size());
        for (std::size_t j = 0; j < k; ++j) acc[j] += imp[j];
    }
    double total = 0.0;
    for (const double v : acc) total += v;
    // When no tree has gained anything worth counting, the raw sums are returned, avoiding a
    // division by zero.
    if (total > 1e-12) {
        for (double& v : acc) v /= total;
    }
    return acc;
}

OstrelBase::ResampleResult OstrelBase::do_resample(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                                                   std::int32_t round, std::shared_ptr<pelm::PELM>& slot,
                                                   const Eigen::VectorXd* sample_weight, FitWorkspace* ws) {
    return resample_geometry(config_, state_, X, y, round, slot, sample_weight, ws);
}

// A caller that assigns targets repeatedly can pass `scratch` to reuse its memory; otherwise a
// local buffer serves this call. The result is returned by value and does not depend on either
// buffer.
Eigen::VectorXd OstrelBase::knn_assign_y(const Eigen::MatrixXd& synthetic_z, const Eigen::MatrixXd& reference_z,
                                         const Eigen::VectorXd& reference_y, RowMajorMatrixXd* scratch) const {
    RowMajorMatrixXd local;
    return knn_assign_columns(synthetic_z, reference_z, reference_y, scratch != nullptr ? *scratch : local).col(0);
}

// The null test comes first so that `fitted` is not read through an empty pointer. to_z and apply
// call this before they use the model.
void OstrelBase::require_geometry_state() const {
    if (!state_.model || !state_.model->fitted) throw std::runtime_error("No geometry state: re-fit the model.");
}

// Returns a reference into state_, as do the two accessors below: copy the data if it must survive
// another fit of this estimator.
const Eigen::MatrixXd& OstrelBase::X_z() const {
    require_training_data(state_, "X_z");
    return state_.X_z();
}

const Eigen::VectorXi& OstrelBase::partition_ids() const {
    require_training_data(state_, "partition_ids");
    return state_.partition_ids();
}

// Filled by the in-memory fits; fit_rows empties it because its loop knows the scores of the last
// block only.
const Eigen::VectorXd& OstrelBase::train_predictions() const {
    require_training_data(state_, "train_predictions");
    return state_.train_predictions;
}

// Maps new rows with the geometry model kept from the fit, so it throws when the fit left none.
Eigen::MatrixXd OstrelBase::to_z(const pelm::MatrixView& X) const {
    require_geometry_state();
    return state_.model->to_z(X);
}

Eigen::VectorXi OstrelBase::apply(const pelm::MatrixView& X) const {
    require_geometry_state();
    return state_.model->apply(X);
}

}  // namespace ostrel
