#pragma once
// K-class classification as K ensembles, one per class, that share one
// geometry-resampled training set: one geometry model, one set of kept real
// rows and synthetic rows, and one target column per class on those rows.
// Raw scores are per-class logits; probabilities are their softmax.
//
// The estimator runs the base's boosting loop with K outputs and one of two
// losses (FitOptions::multiclass_loss): K one-vs-rest logistic outputs
// (one_vs_rest_loss.h, the default) or the softmax cross-entropy across the
// classes (multinomial_loss.h). The base's fit_boosting is not used (it
// throws std::logic_error: this estimator has no single-output loss).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ostrel/class_priors.h"
#include "ostrel/config.h"
#include "ostrel/ostrel_base.h"
#include "ostrel/training_block.h"
#include "pelm/matrix_view.h"

namespace ostrel {

// What a multiclass fit stores beyond the fitted model of every estimator:
// one ensemble per class. The lists need not agree in length with the class
// count (a fit refused before it starts leaves them as they were);
// prediction reads the classes present in both the initial logits and the
// learner lists.
struct MulticlassModel {
    std::int32_t n_classes = 0;
    Eigen::VectorXd class_weights;
    // Initial logit of every class.
    Eigen::VectorXd class_base_predictions;
    // The learners of class k, in fitting order, are class_learners[k].
    std::vector<std::vector<WeakLearner>> class_learners;
    // Raw scores of the training rows (the last block with block sampling),
    // one column per class.
    Eigen::MatrixXd train_predictions_multi;
};

class OstrelMulticlassClassifier : public OstrelBase {
public:
    explicit OstrelMulticlassClassifier(OstrelConfig config);

    // X: n x d; Y: n x K one-hot labels; class_weights: K gradient weights of
    // the rows that belong to each class (any other length means all ones).
    // Throws std::invalid_argument for an empty or non-finite X, for a Y
    // without columns or with a row count other than n, and for sample
    // weights check_sample_weight refuses, before anything changes.
    //
    // With sample_weight (one weight per row) the class priors are the
    // weighted class shares and every tree is fitted with the weights of the
    // rows it is fitted on; the shared resampled set carries the weights as
    // in OstrelBase::do_resample. Class weights still scale the
    // pseudo-residuals of each class's own rows, on top of the rows' sample
    // weights. Unit weights give bit for bit the fit without weights.
    //
    // `options` (fit_options.h) pick the loss and the leaf rule, and with
    // plain the fit boosts on the training rows themselves (as fit_plain
    // does); d_geom_threshold never applies. min_hessian outside [0, inf)
    // throws std::invalid_argument before anything changes. The default
    // options give exactly the fit without them.
    void fit(const pelm::MatrixView& X, const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights,
             const Eigen::VectorXd* sample_weight = nullptr, const FitOptions& options = FitOptions());
    // The same fit, scoring the held-out rows X_val with one-hot labels Y_val
    // (Y's columns) after every round by softmax_loss with the class weights
    // in use, and stopping by `rule` (see held_out.h). Every class keeps its
    // learners up to the best round, and everything stored is what a fit
    // with n_rounds = best round stores. Also throws std::invalid_argument
    // for held-out rows or a rule check_held_out refuses, a Y_val with
    // another class count, or held-out weights check_sample_weight refuses,
    // before anything changes. sample_weight_val weights the held-out loss.
    FitRecord fit(const pelm::MatrixView& X, const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights,
                  const Eigen::MatrixXd& X_val, const Eigen::MatrixXd& Y_val, const StoppingRule& rule,
                  const Eigen::VectorXd* sample_weight = nullptr, const Eigen::VectorXd* sample_weight_val = nullptr,
                  const FitOptions& options = FitOptions());

    // The same fit on rows that come from `source` (row_source.h) block by
    // block, each block with its label columns (n_classes of them): with
    // block sampling and bin edges fitted on all rows elsewhere
    // (GatheredRows) it is the fit on those rows in memory, except that the
    // training rows' scores are not kept. `held` (with labels Y_val) or null.
    FitRecord fit_rows(const RowSource& source, Eigen::Index n_classes, const Eigen::VectorXd& class_weights,
                       const Eigen::MatrixXd* Y_val, HeldOutRows* held, const FitOptions& options = FitOptions());

    // The same ensembles fitted without resampling: every round's trees are
    // fitted on the training rows themselves, as on the plain path of the
    // regressor and the binary classifier (class priors as initial logits,
    // tree seeds K x round + random_state + class). The model keeps no
    // geometry state. It is what the package's data-parallel multiclass fit
    // computes, and what that fit is checked against; the estimator's own
    // fit above resamples unless its options say plain. Same as fit with
    // FitOptions::plain.
    void fit_plain(const pelm::MatrixView& X, const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights);

    // rows x K logits; "Model not fitted" before a fit.
    Eigen::MatrixXd predict_raw_multi(const pelm::MatrixView& X) const;
    // rows x K softmax probabilities.
    Eigen::MatrixXd predict_proba_multi(const pelm::MatrixView& X) const;
    // Most probable class of each row; ties go to the lowest class index.
    Eigen::VectorXi predict_multi(const pelm::MatrixView& X) const;
    // Importances summed over every class's trees, normalised to sum 1 when
    // the sum is positive; empty before a fit.
    std::vector<double> feature_importances_multi() const;

    // Reads of the class ensembles.
    const MulticlassModel& multiclass_model() const { return classes_; }
    std::int32_t n_classes() const { return classes_.n_classes; }
    const Eigen::VectorXd& class_weights() const { return classes_.class_weights; }
    const Eigen::VectorXd& class_base_predictions() const { return classes_.class_base_predictions; }
    const std::vector<std::vector<WeakLearner>>& class_learners() const { return classes_.class_learners; }
    // Throws std::runtime_error on a model saved without its training data.
    const Eigen::MatrixXd& train_predictions_multi() const {
        require_training_data(fitted_model(), "train_predictions_multi");
        return classes_.train_predictions_multi;
    }

    // Replaces the class ensembles (model loading); nothing is checked.
    void restore_classes(MulticlassModel classes) { classes_ = std::move(classes); }

private:
    MulticlassModel classes_;

    // The fit behind every fit; `held` (with labels Y_val) is null without
    // held-out rows, `sample_weight` without weights.
    void fit_checked(const pelm::MatrixView& X, const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights,
                     const Eigen::VectorXd* sample_weight, const Eigen::MatrixXd* Y_val, HeldOutRows* held,
                     const FitOptions& options);
    // Held-out rows (or none) that can be scored against d columns and n_classes classes.
    static void check_class_held(Eigen::Index d, Eigen::Index n_classes, const Eigen::MatrixXd* Y_val,
                                 const HeldOutRows* held, bool missing_ok = false);
    // The loop on the rows of `source`, Y the label rows the loss reads
    // without block sampling.
    LoopEnd boost_classes(const RowSource& source, const Eigen::MatrixXd& Y, const Eigen::VectorXd& weights,
                          const Eigen::MatrixXd* Y_val, HeldOutRows* held, const FitOptions& options);

    // class_base_predictions[k] plus every learner of class k, in fitting
    // order, for every row of X. No fitted or shape check.
    Eigen::MatrixXd class_scores(const pelm::MatrixView& X) const;
    void check_prediction_input(const pelm::MatrixView& X) const;
};

}  // namespace ostrel
