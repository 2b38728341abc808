// The fit of the multiclass classifier: K ensembles trained round by round
// on one shared geometry-resampled set (or on the training rows with
// FitOptions::plain), through the boosting loop of every estimator with the
// one-vs-rest or the softmax loss, run by a Trainer. The initial resampling follows the first
// class's indicator column; every refit follows the length of each row's
// gradient vector across classes.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/fit_checks.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/multinomial_loss.h"
#include "ostrel/one_vs_rest_loss.h"
#include "ostrel/trainer.h"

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

std::unique_ptr<BoostingLoss> multiclass_loss(MulticlassLoss kind, const Eigen::MatrixXd& Y,
                                        const Eigen::VectorXd& class_weights, const Eigen::MatrixXd* Y_val) {
    if (kind == MulticlassLoss::Softmax) return std::make_unique<MultinomialLoss>(Y, class_weights, Y_val);
    return std::make_unique<OneVsRestLoss>(Y, class_weights, Y_val);
}

}  // namespace

void OstrelMulticlassClassifier::fit(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                     const Eigen::VectorXd& weights, const Eigen::VectorXd* sample_weight,
                                     const FitOptions& options) {
    fit_checked(X, Y, weights, sample_weight, nullptr, nullptr, options);
}

void OstrelMulticlassClassifier::fit_plain(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                           const Eigen::VectorXd& weights) {
    FitOptions options;
    options.plain = true;
    fit_checked(X, Y, weights, nullptr, nullptr, nullptr, options);
}

FitRecord OstrelMulticlassClassifier::fit(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                          const Eigen::VectorXd& weights, const Eigen::MatrixXd& X_val,
                                          const Eigen::MatrixXd& Y_val, const StoppingRule& rule,
                                          const Eigen::VectorXd* sample_weight,
                                          const Eigen::VectorXd* sample_weight_val, const FitOptions& options) {
    HeldOutRows held(X_val, rule, sample_weight_val);
    fit_checked(X, Y, weights, sample_weight, &Y_val, &held, options);
    FitRecord record;
    record.validation_loss = held.tracker.losses();
    record.n_iter = static_cast<std::int32_t>(record.validation_loss.size()) - 1;
    record.best_iteration = static_cast<std::int32_t>(classes_.class_learners.front().size());
    return record;
}

void OstrelMulticlassClassifier::fit_checked(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                             const Eigen::VectorXd& weights, const Eigen::VectorXd* sample_weight,
                                             const Eigen::MatrixXd* Y_val, HeldOutRows* held,
                                             const FitOptions& options) {
    const OstrelConfig& config = this->config();
    check_options(options, true, true);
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
    Trainer trainer(config, state(), options);
    trainer.start(X, block);

    const std::unique_ptr<BoostingLoss> loss = multiclass_loss(options.multiclass_loss, Y, classes_.class_weights, Y_val);
    Ensembles ens;
    for (Eigen::Index k = 0; k < K; ++k) {
        ens.lists.push_back(&classes_.class_learners[static_cast<std::size_t>(k)]);
        ens.base.push_back(&classes_.class_base_predictions[k]);
    }
    // d_geom_threshold does not apply: the fit resamples unless the options say plain.
    LoopEnd end = trainer.fit(*loss, ens, FitData{X, first_class, sample_weight}, block, held, options.plain);
    if (end.geometry_state) state().train_predictions.resize(0);
    Eigen::MatrixXd& scores = classes_.train_predictions_multi;
    scores.resize(block.rows().rows(), K);
    for (Eigen::Index k = 0; k < K; ++k) scores.col(k) = end.F_t[static_cast<std::size_t>(k)];
}

}  // namespace ostrel
