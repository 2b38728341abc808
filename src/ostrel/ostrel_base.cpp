#include "ostrel/ostrel_base.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/finite.h"
#include "ostrel/forest_scorer.h"
#include "ostrel/fit_checks.h"
#include "ostrel/single_output_loss.h"
#include "pelm/parallel.h"
#include "pelm/pelm.h"

namespace ostrel {


OstrelBase::OstrelBase(OstrelConfig cfg) : config_(std::move(cfg)) {}

Eigen::VectorXd OstrelBase::targets_from_gradients(const Eigen::VectorXd& g,
                                                   const Eigen::VectorXd& F) const {
    Eigen::VectorXd t(g.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) t[i] = g[i] + F[i];
    return t;
}

Eigen::VectorXd OstrelBase::compute_hessians(const Eigen::VectorXd& /*y*/, const Eigen::VectorXd& /*F*/) const {
    throw std::logic_error("this estimator's loss has no hessians");
}

void OstrelBase::check_options(const FitOptions& options, bool multiclass) const {
    check_fit_options(options);
    if (!multiclass && options.multiclass_loss != MulticlassLoss::OneVsRest) {
        throw std::invalid_argument(
            "multiclass_loss applies to the multiclass classifier only; this estimator has one output");
    }
    if (options.leaf_rule == LeafRule::Newton && !multiclass && !has_hessians()) {
        throw std::invalid_argument(
            "leaf_rule 'newton' applies to the classifiers only: the regressor's loss has no Newton step other "
            "than its leaf values; use leaf_rule 'gradient'");
    }
}

pelm::TreeParams OstrelBase::tree_params(std::int32_t round) const {
    pelm::TreeParams p;
    p.max_depth = config_.max_depth;
    p.max_leaves = 2 << config_.max_depth;
    p.min_samples_leaf = config_.min_samples_leaf;
    p.n_bins = config_.n_bins;
    p.split_strategy = pelm::RandomPerFeature;
    p.random_state = seed_plus(config_.random_state, round);
    return p;
}

OstrelBase::WeakLearner OstrelBase::prepare_learner() const {
    WeakLearner learner;
    learner.features = state_.feature_indices;
    learner.learning_rate = config_.learning_rate;
    return learner;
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
    FitRecord record;
    record.validation_loss = held.tracker.losses();
    record.n_iter = static_cast<std::int32_t>(record.validation_loss.size()) - 1;
    record.best_iteration = static_cast<std::int32_t>(state_.learners.size());
    return record;
}

void OstrelBase::fit_checked(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                             const Eigen::VectorXd* sample_weight, const Eigen::VectorXd* y_val,
                             HeldOutRows* held, const FitOptions& options) {
    check_options(options, false);
    check_training_matrix(X, config_);
    const Eigen::Index n = X.rows();
    if (y.size() != n) {
        throw std::invalid_argument("y has " + std::to_string(y.size()) + " entries but X has " +
                                    std::to_string(n) + " rows");
    }
    if (sample_weight) check_sample_weight(*sample_weight, n, "sample_weight", "X");
    if (held) {
        check_held_out(X, held->X, held->rule);
        check_held_out_targets(*y_val, held->X.rows(), "y_val", "entries");
        if (held->w) check_sample_weight(*held->w, held->X.rows(), "sample_weight_val", "X_val");
    }
    const Eigen::Index d = X.cols();

    TrainingBlock block = first_training_block(X, y, config_, sample_weight);

    state_.learners.clear();
    state_.learners.reserve(static_cast<std::size_t>(std::max(config_.n_rounds, 0)));
    FitWorkspace ws;
    start_fit(X, block, ws, options);

    SingleOutputLoss loss(*this, y_val);
    const Ensembles ens{{&state_.learners}, {&state_.base_prediction}};
    const bool plain = options.plain || (config_.d_geom_threshold > 0 && d <= config_.d_geom_threshold);
    LoopEnd end = run_boosting(loss, ens, X, y, sample_weight, block, held, plain, options, ws);
    if (end.geometry_state) {
        // Without block sampling the loop's scores are those of every
        // training row (the same additions in the same order as scoring X
        // again); with it they cover only the last block.
        state_.train_predictions = block.sampling ? predict_from_trees(X, -1) : std::move(end.F_t[0]);
    }
}

void OstrelBase::start_fit(const pelm::MatrixView& X, const TrainingBlock& block, FitWorkspace& ws,
                           const FitOptions& options) {
    state_.convergence_round = -1;
    state_.rho_trace.clear();
    state_.yw_eff_trace.clear();
    state_.convergence_history.clear();
    state_.n_train = static_cast<std::int32_t>(X.rows());

    const Eigen::Index d = X.cols();
    std::vector<std::int32_t>& features = state_.feature_indices;
    features.resize(static_cast<std::size_t>(d));
    for (Eigen::Index j = 0; j < d; ++j) features[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
    state_.binner.fit(X, config_.n_bins, options.bin_rule);
    // The binner's edges are the estimator's from now on.
    state_.own_bin_edges.reset();
    ws.X_binned = state_.binner.transform(block.rows());
}

Eigen::VectorXd OstrelBase::predict_from_trees(const pelm::MatrixView& X, int n_trees) const {
    const Eigen::Index n = X.rows();
    const std::vector<WeakLearner>& learners = state_.learners;
    std::size_t count = learners.size();
    if (n_trees >= 0) count = std::min(count, static_cast<std::size_t>(n_trees));
    const std::size_t d = state_.feature_indices.size();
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

std::vector<double> OstrelBase::feature_importances() const {
    if (state_.learners.empty()) return {};
    const std::size_t d = state_.feature_indices.size();
    std::vector<double> acc(d, 0.0);
    for (const WeakLearner& learner : state_.learners) {
        const std::vector<double>& imp = learner.tree.feature_importances();
        const std::size_t k = std::min(d, imp.size());
        for (std::size_t j = 0; j < k; ++j) acc[j] += imp[j];
    }
    double total = 0.0;
    for (const double v : acc) total += v;
    if (total > 1e-12) {
        for (double& v : acc) v /= total;
    }
    return acc;
}

double OstrelBase::mean_abs(const Eigen::VectorXd& g, const Eigen::VectorXd* w) {
    double sum = 0.0;
    if (w != nullptr) {
        double total = 0.0;
        for (Eigen::Index k = 0; k < g.size(); ++k) {
            sum += (*w)[k] * std::abs(g[k]);
            total += (*w)[k];
        }
        if (total > 0.0) return sum / total;
        sum = 0.0;  // a block without weight: every row counts alike
    }
    for (Eigen::Index k = 0; k < g.size(); ++k) sum += std::abs(g[k]);
    return sum / static_cast<double>(g.size());
}

bool OstrelBase::converged(double mean_abs_gradient, std::int32_t round) {
    std::vector<double>& history = state_.convergence_history;
    history.push_back(mean_abs_gradient);
    const std::size_t count = history.size();
    if (count < 3) return false;
    // Relative decrease against the value of two refit rounds earlier.
    const double h = history[count - 3];
    if ((h - mean_abs_gradient) / (h + 1e-12) < config_.convergence_tol) {
        state_.convergence_round = round;
        return true;
    }
    return false;
}

void OstrelBase::take_snapshot(GeometrySnapshot& snapshot, const std::shared_ptr<pelm::PELM>& slot,
                               const TrainingBlock& block) const {
    snapshot.model = slot;
    snapshot.rho_trace = state_.rho_trace.size();
    snapshot.yw_eff_trace = state_.yw_eff_trace.size();
    snapshot.convergence_history = state_.convergence_history.size();
    snapshot.last_noise_modulation = state_.last_noise_modulation;
    snapshot.epoch = block.epoch;
    snapshot.block = block.block;
}

void OstrelBase::detach_snapshot(GeometrySnapshot& snapshot, const std::shared_ptr<pelm::PELM>& slot) {
    if (slot && slot->fitted && snapshot.model == slot) {
        snapshot.model = copy_geometry_model(*slot);
    }
}

void OstrelBase::restore_snapshot(const GeometrySnapshot& snapshot, std::shared_ptr<pelm::PELM>& slot,
                                  TrainingBlock& block, const pelm::MatrixView& X, const Eigen::VectorXd& y,
                                  const Eigen::VectorXd* sample_weight) {
    slot = snapshot.model;
    state_.rho_trace.resize(snapshot.rho_trace);
    state_.yw_eff_trace.resize(snapshot.yw_eff_trace);
    state_.convergence_history.resize(snapshot.convergence_history);
    state_.last_noise_modulation = snapshot.last_noise_modulation;
    // The loop never stops for convergence before the best round.
    state_.convergence_round = -1;
    if (block.sampling && (block.epoch != snapshot.epoch || block.block != snapshot.block)) {
        // The fit ends here: the block's rows are scored, never binned again.
        block = training_block_at(X, y, config_, snapshot.epoch, snapshot.block, sample_weight);
    }
}

void OstrelBase::require_geometry_state() const {
    if (!state_.model || !state_.model->fitted) throw std::runtime_error("No geometry state: re-fit the model.");
}

Eigen::MatrixXd OstrelBase::to_z(const pelm::MatrixView& X) const {
    require_geometry_state();
    return state_.model->to_z(X);
}

Eigen::VectorXi OstrelBase::apply(const pelm::MatrixView& X) const {
    require_geometry_state();
    return state_.model->apply(X);
}

}  // namespace ostrel
