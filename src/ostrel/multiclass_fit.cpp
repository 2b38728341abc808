// The fit of the multiclass classifier: K ensembles trained round by round
// on one shared geometry-resampled set (or on the training rows with
// FitOptions::plain), through the boosting loop of every estimator with the
// one-vs-rest or the softmax loss, run by a Trainer. The initial resampling follows the first
// class's indicator column; every refit follows the length of each row's
// gradient vector across classes.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/fit_checks.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/multinomial_loss.h"
#include "ostrel/one_vs_rest_loss.h"
#include "ostrel/row_source.h"
#include "ostrel/trainer.h"

namespace ostrel {

namespace {

// Label shape checks for the in-memory fits. The class count comes before the row count, so a Y
// without columns is reported as having no classes rather than as a row mismatch. fit_rows has no
// label matrix and checks its count itself.
void check_labels(const pelm::MatrixView& X, const Eigen::MatrixXd& Y) {
    if (Y.cols() < 1) {
        throw std::invalid_argument("Y needs at least one class column, got " + std::to_string(Y.rows()) +
                                    " rows and 0 columns");
    }
    // boost_classes stores the count in a std::int32_t, so a larger one would not survive the
    // cast.
    if (Y.cols() > INT32_MAX) {
        throw std::invalid_argument("Y has too many class columns (" + std::to_string(Y.cols()) + ")");
    }
    if (Y.rows() != X.rows()) {
        throw std::invalid_argument("Y has " + std::to_string(Y.rows()) + " rows but X has " +
                                    std::to_string(X.rows()) + " rows");
    }
}

// Kinds other than Softmax give the one-vs-rest loss. MultinomialLoss keeps references to Y and
// class_weights and the pointer Y_val instead of copies, so all three must outlive the returned
// object. Y_val may be null when no held-out rows are to be scored.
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
    // A round adds one tree per class, so the first class's list gives the length for all of them.
    // front() is valid because check_labels has refused a Y without columns.
    return fit_record(&held, classes_.class_learners.front().size());
}

// Fit from a source that delivers rows in blocks. The class count is a parameter because there is
// no label matrix to read it from. Y_val may be null only when held is null: check_class_held
// reads it whenever held is set.
FitRecord OstrelMulticlassClassifier::fit_rows(const RowSource& source, Eigen::Index n_classes,
                                               const Eigen::VectorXd& class_weights, const Eigen::MatrixXd* Y_val,
                                               HeldOutRows* held, const FitOptions& options) {
    check_options(options, true, true);
    check_training_shape(source.rows(), source.cols(), config());
    if (n_classes < 1 || n_classes > INT32_MAX) {
        throw std::invalid_argument("a multiclass fit needs at least one class column, got " +
                                    std::to_string(n_classes));
    }
    check_class_held(source.cols(), n_classes, Y_val, held, options.missing_values);
    if (options.observer) check_observer_rows(*options.observer, source.cols(), n_classes, options.missing_values);
    // No label rows here: every block brings its own.
    const Eigen::MatrixXd no_rows(0, n_classes);
    // The matrix has zero rows but n_classes columns, and that is enough for the setup:
    // boost_classes takes K from Y.cols().
    boost_classes(source, no_rows, class_weights, Y_val, held, options);
    // Only the last block's scores are known: none are kept.
    state().train_predictions.resize(0);
    classes_.train_predictions_multi.resize(0, n_classes);
    return fit_record(held, classes_.class_learners.front().size());
}

// Shared path of the in-memory fits, with or without held-out rows. These checks run before
// boost_classes clears the stored learners, so input they refuse leaves an earlier fit in place.
void OstrelMulticlassClassifier::fit_checked(const pelm::MatrixView& X, const Eigen::MatrixXd& Y,
                                             const Eigen::VectorXd& weights, const Eigen::VectorXd* sample_weight,
                                             const Eigen::MatrixXd* Y_val, HeldOutRows* held,
                                             const FitOptions& options) {
    check_options(options, true, true);
    check_training_matrix(X, config(), options.missing_values);
    check_labels(X, Y);
    if (sample_weight) check_sample_weight(*sample_weight, X.rows(), "sample_weight", "X");
    check_class_held(X.cols(), Y.cols(), Y_val, held, options.missing_values);
    if (options.observer) check_observer_rows(*options.observer, X.cols(), Y.cols(), options.missing_values);

    // The block's target vector is the first class's indicator column: the
    // signal of the initial resampling.
    const Eigen::VectorXd first_class = Y.col(0);
    LoopEnd end = boost_classes(MatrixRows(X, first_class, sample_weight, &Y), Y, weights, Y_val, held, options);
    if (end.geometry_state) state().train_predictions.resize(0);
    const Eigen::Index K = Y.cols();
    Eigen::MatrixXd& scores = classes_.train_predictions_multi;
    scores.resize(end.F_t.empty() ? 0 : end.F_t.front().size(), K);
    // A row of the matrix then holds the K scores of one row, with the classes in the column order
    // of Y.
    for (Eigen::Index k = 0; k < K; ++k) scores.col(k) = end.F_t[static_cast<std::size_t>(k)];
}

void OstrelMulticlassClassifier::check_class_held(Eigen::Index d, Eigen::Index n_classes,
                                                  const Eigen::MatrixXd* Y_val, const HeldOutRows* held,
                                                  bool missing_ok) {
    if (!held) return;
    check_held_out(d, held->X, held->rule, missing_ok);
    // Outputs and labels are paired by column index, so the counts must agree: with 3 training
    // classes, a Y_val of 2 columns is refused.
    if (Y_val->cols() != n_classes) {
        throw std::invalid_argument("Y_val has " + std::to_string(Y_val->cols()) + " class columns but Y has " +
                                    std::to_string(n_classes));
    }
    check_held_out_targets(*Y_val, held->X.rows(), "Y_val", "rows");
    if (held->w) check_sample_weight(*held->w, held->X.rows(), "sample_weight_val", "X_val");
}

// Sets up the per-class storage, then lets the trainer fill it through pointers. The order
// matters: class_weights, class_learners and class_base_predictions get their final size first,
// because the loss and the Ensembles refer to them until trainer.fit returns.
LoopEnd OstrelMulticlassClassifier::boost_classes(const RowSource& source, const Eigen::MatrixXd& Y,
                                                  const Eigen::VectorXd& weights, const Eigen::MatrixXd* Y_val,
                                                  HeldOutRows* held, const FitOptions& options) {
    const OstrelConfig& config = this->config();
    const Eigen::Index K = Y.cols();
    classes_.n_classes = static_cast<std::int32_t>(K);
    // An empty vector becomes K ones, for K = 3 (1, 1, 1), so the loss can index a weight for
    // every class.
    classes_.class_weights = weights.size() == K ? weights : Eigen::VectorXd::Ones(K);

    state().learners.clear();
    classes_.class_learners.assign(static_cast<std::size_t>(K), {});
    for (std::vector<WeakLearner>& list : classes_.class_learners) {
        // A negative n_rounds converted to std::size_t would ask for an enormous reservation, so
        // it counts as 0.
        list.reserve(static_cast<std::size_t>(std::max(config.n_rounds, 0)));
    }
    classes_.class_base_predictions.setZero(K);
    Trainer trainer(config, state(), options);
    trainer.start(source);
    TrainingBlock block = first_training_block(source, config);

    const std::unique_ptr<BoostingLoss> loss = multiclass_loss(options.multiclass_loss, Y, classes_.class_weights, Y_val);
    Ensembles ens;
    for (Eigen::Index k = 0; k < K; ++k) {
        // Entry k of both lists belongs to class k. Trees and base scores written through these
        // pointers land directly in classes_, with nothing to copy back afterwards.
        ens.lists.push_back(&classes_.class_learners[static_cast<std::size_t>(k)]);
        ens.base.push_back(&classes_.class_base_predictions[k]);
    }
    std::optional<TrainingScores> train;
    if (options.observer && options.observer->X.rows() > 0) {
        train.emplace(*options.observer, [&](const Eigen::MatrixXd& Y_train, const Eigen::VectorXd&) {
            // The observer's labels take the place of Y_val, so this second loss scores the
            // observer's rows with the same loss kind and class weights as the fit.
            return multiclass_loss(options.multiclass_loss, Y, classes_.class_weights, &Y_train);
        });
    }
    // d_geom_threshold does not apply: the fit resamples unless the options say plain.
    if ((options.missing_values || !options.categorical.empty()) && !options.plain) {
        throw std::invalid_argument(kMissingNeedsPlain);
    }
    // train stays empty without an observer or when its X has no rows, and the trainer then gets
    // null.
    return trainer.fit(*loss, ens, source, block, held, options.plain, train ? &*train : nullptr);
}

}  // namespace ostrel
