// The fit of the multiclass classifier: K one-vs-rest logistic ensembles
// trained round by round on one shared geometry-resampled set, through the
// boosting loop of every estimator with the one-vs-rest loss. The initial
// resampling follows the first class's indicator column; every refit
// follows the length of each row's gradient vector across classes.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/boosting_loss.h"
#include "ostrel/fit_checks.h"
#include "ostrel/multiclass_classifier.h"

namespace ostrel {

namespace {

void check_labels(const pelm::MatrixView& X, const Eigen::MatrixXd& Y) {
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

void OstrelMulticlassClassifier::fit(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                     const Eigen::VectorXd& weights, const Eigen::VectorXd* sample_weight) {
    fit_checked(X, Y, weights, sample_weight, nullptr, nullptr);
}

void OstrelMulticlassClassifier::fit_plain(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                           const Eigen::VectorXd& weights) {
    fit_checked(X, Y, weights, nullptr, nullptr, nullptr, true);
}

FitRecord OstrelMulticlassClassifier::fit(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                          const Eigen::VectorXd& weights, const Eigen::MatrixXd& X_val,
                                          const Eigen::MatrixXd& Y_val, const StoppingRule& rule,
                                          const Eigen::VectorXd* sample_weight,
                                          const Eigen::VectorXd* sample_weight_val) {
    HeldOutRows held(X_val, rule, sample_weight_val);
    fit_checked(X, Y, weights, sample_weight, &Y_val, &held);
    FitRecord record;
    record.validation_loss = held.tracker.losses();
    record.n_iter = static_cast<std::int32_t>(record.validation_loss.size()) - 1;
    record.best_iteration = static_cast<std::int32_t>(classes_.class_learners.front().size());
    return record;
}

void OstrelMulticlassClassifier::fit_checked(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                             const Eigen::VectorXd& weights, const Eigen::VectorXd* sample_weight,
                                             const Eigen::MatrixXd* Y_val, HeldOutRows* held, bool plain) {
    const OstrelConfig& config = this->config();
    check_training_matrix(X, config);
    check_labels(X, Y);
    if (sample_weight) check_sample_weight(*sample_weight, X.rows(), "sample_weight", "X");
    if (held) {
        check_held_out(X, held->X, held->rule);
        if (Y_val->cols() != Y.cols()) {
            throw std::invalid_argument("Y_val has " + std::to_string(Y_val->cols()) + " class columns but Y has " +
                                        std::to_string(Y.cols()));
        }
        check_held_out_targets(*Y_val, held->X.rows(), "Y_val", "rows");
        if (held->w) check_sample_weight(*held->w, held->X.rows(), "sample_weight_val", "X_val");
    }
    const Eigen::Index K = Y.cols();

    classes_.n_classes = static_cast<std::int32_t>(K);
    classes_.class_weights = weights.size() == K ? weights : Eigen::VectorXd::Ones(K);

    // The block's target vector is the first class's indicator column: the
    // signal of the initial resampling.
    const Eigen::VectorXd first_class = Y.col(0);
    TrainingBlock block = first_training_block(X, first_class, config, sample_weight);

    state().learners.clear();
    classes_.class_learners.assign(static_cast<std::size_t>(K), {});
    for (std::vector<WeakLearner>& list : classes_.class_learners) {
        list.reserve(static_cast<std::size_t>(std::max(config.n_rounds, 0)));
    }
    classes_.class_base_predictions.setZero(K);
    FitWorkspace ws;
    start_fit(X, block, ws);

    OneVsRestLoss loss(Y, classes_.class_weights, Y_val);
    Ensembles ens;
    for (Eigen::Index k = 0; k < K; ++k) {
        ens.lists.push_back(&classes_.class_learners[static_cast<std::size_t>(k)]);
        ens.base.push_back(&classes_.class_base_predictions[k]);
    }
    // d_geom_threshold does not apply: the fit resamples unless fit_plain asked otherwise.
    LoopEnd end = run_boosting(loss, ens, X, first_class, sample_weight, block, held, plain, ws);
    if (end.geometry_state) state().train_predictions.resize(0);
    Eigen::MatrixXd& scores = classes_.train_predictions_multi;
    scores.resize(block.rows().rows(), K);
    for (Eigen::Index k = 0; k < K; ++k) scores.col(k) = end.F_t[static_cast<std::size_t>(k)];
}

}  // namespace ostrel
