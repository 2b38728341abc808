#pragma once
// The estimator base: its configuration and its fitted model
// (fitted_model.h: weak learners, bin edges, geometry state, diagnostics).
// A fit is delegated to a Trainer (trainer.h), which runs the one boosting
// loop over the estimator's loss and keeps the fit's scratch for the length
// of the fit only. The regressor and the binary classifier name their
// single-output loss through make_loss; the multiclass classifier brings
// losses of its own (one_vs_rest_loss.h, multinomial_loss.h).

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/fit_options.h"
#include "ostrel/fit_workspace.h"
#include "ostrel/fitted_model.h"
#include "ostrel/held_out.h"
#include "ostrel/resample.h"
#include "ostrel/row_source.h"
#include "ostrel/row_strategy.h"
#include "ostrel/single_output_loss.h"
#include "pelm/matrix_view.h"

namespace pelm {
class PELM;
}

namespace ostrel {

class OstrelBase {
public:
    using WeakLearner = ostrel::WeakLearner;
    using RowMajorMatrixXd = ostrel::RowMajorMatrixXd;
    using ResampleResult = ostrel::ResampleResult;

    explicit OstrelBase(OstrelConfig config);
    virtual ~OstrelBase() = default;
    OstrelBase(const OstrelBase&) = default;
    OstrelBase(OstrelBase&&) = default;
    OstrelBase& operator=(const OstrelBase&) = default;
    OstrelBase& operator=(OstrelBase&&) = default;

    // Fits the estimator: plain boosting when 1 <= d <= d_geom_threshold
    // or options.plain, geometry resampling otherwise. Throws std::invalid_argument on inputs
    // the loop cannot use (empty X, y of another length, non-finite X,
    // max_depth outside 0..29, n_bins outside 2..256, sample weights that
    // check_sample_weight refuses), before anything changes.
    //
    // With sample_weight (one weight per row) the initial score is the
    // weighted one and every tree is fitted with the weights of the rows it
    // is fitted on (weighted gains and leaf values); the geometry resampling
    // carries the weights along (see do_resample). Rows of weight 0 do not
    // influence the trees. Unit weights give bit for bit the fit without
    // weights.
    //
    // `options` (fit_options.h): leaf_rule Newton needs a loss with hessians;
    // the regressor boosts the loss they name (y and y_val must lie in its
    // domain), on the training rows when the loss does not resample;
    // multiclass_loss must stay one-vs-rest (it is the multiclass
    // classifier's); plain boosts on the training rows whatever
    // d_geom_threshold says. Refused options throw std::invalid_argument
    // before anything changes. The default options give exactly the fit
    // without them.
    void fit_boosting(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                      const Eigen::VectorXd* sample_weight = nullptr, const FitOptions& options = FitOptions());
    // The same fit, scoring the held-out rows (X_val, y_val) after every
    // round and stopping by `rule` (see held_out.h). The learners after the
    // best round are dropped, and everything stored is what a fit with
    // n_rounds = best round stores. The training rounds themselves do not
    // depend on the held-out rows. The held-out loss is weighted by
    // sample_weight_val when given. Also throws std::invalid_argument for
    // held-out rows, held-out weights or a rule the checks refuse, before
    // anything changes.
    FitRecord fit_boosting(const pelm::MatrixView& X, const Eigen::VectorXd& y, const Eigen::MatrixXd& X_val,
                           const Eigen::VectorXd& y_val, const StoppingRule& rule,
                           const Eigen::VectorXd* sample_weight = nullptr,
                           const Eigen::VectorXd* sample_weight_val = nullptr,
                           const FitOptions& options = FitOptions());

    // Raw scores from the first n_trees learners (all when negative).
    Eigen::VectorXd predict_from_trees(const pelm::MatrixView& X, int n_trees) const;
    // The same fit on rows that come from `source` (row_source.h), block by
    // block: with block sampling, and with bin edges fitted on all rows
    // elsewhere (GatheredRows), it is the fit on those rows in memory with the
    // same configuration and options, except that the training rows' scores
    // are not kept (train_predictions stays empty). The source's rows must be
    // finite. `held` (with targets y_val) scores held-out rows as above, or
    // is null. Returns the fit's record (every round kept without `held`).
    FitRecord fit_rows(const RowSource& source, const Eigen::VectorXd* y_val, HeldOutRows* held,
                       const FitOptions& options);

    // Raw scores from all learners; "Model not fitted" before a fit.
    Eigen::VectorXd predict_raw(const pelm::MatrixView& X) const;
    // Summed per-tree importances, normalised to sum 1 when positive.
    std::vector<double> feature_importances() const;

    // Whitened coordinates and partition ids of new rows under the geometry
    // model of the last geometry fit; "No geometry state: re-fit the model."
    // without one.
    Eigen::MatrixXd to_z(const pelm::MatrixView& X) const;
    Eigen::VectorXi apply(const pelm::MatrixView& X) const;

    // resample_geometry (resample.h) under this estimator's configuration,
    // its traces appended to this estimator's.
    ResampleResult do_resample(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                               std::int32_t round, std::shared_ptr<pelm::PELM>& slot,
                               const Eigen::VectorXd* sample_weight = nullptr, FitWorkspace* ws = nullptr);

    // Inverse-distance-weighted targets of synthetic rows from their three
    // nearest reference rows (whitened coordinates); at most 5000 reference
    // rows are used. The squared distances are computed into `scratch` when
    // given (a local matrix otherwise), which keeps them after the call.
    Eigen::VectorXd knn_assign_y(const Eigen::MatrixXd& synthetic_z,
                                 const Eigen::MatrixXd& reference_z,
                                 const Eigen::VectorXd& reference_y,
                                 RowMajorMatrixXd* scratch = nullptr) const;

    // Reads of the configuration and the fitted model.
    const OstrelConfig& config() const { return config_; }
    const FittedModel& fitted_model() const { return state_; }
    bool is_fitted() const { return state_.fitted; }
    std::int32_t convergence_round() const { return state_.convergence_round; }
    double last_noise_modulation() const { return state_.last_noise_modulation; }
    double init_noise_modulation() const { return state_.init_noise_modulation; }
    std::int32_t n_train() const { return state_.n_train; }
    std::int32_t n_init_reduced() const { return state_.n_init_reduced; }
    const std::vector<double>& rho_trace() const { return state_.rho_trace; }
    const std::vector<double>& yw_eff_trace() const { return state_.yw_eff_trace; }
    const std::vector<double>& convergence_history() const { return state_.convergence_history; }
    double base_prediction() const { return state_.base_prediction; }
    const std::vector<WeakLearner>& learners() const { return state_.learners; }
    const pelm::Binner& binner() const { return state_.binner; }
    const std::vector<std::int32_t>& feature_indices() const { return state_.feature_indices; }
    const std::vector<std::vector<double>>& bin_edges() const { return state_.bin_edges(); }
    // The geometry model of the last geometry fit (null before one), its
    // whitened training rows and their partition ids (empty without one),
    // and the training rows' scores. The three training-data reads throw
    // std::runtime_error on a model saved without its training data.
    const std::shared_ptr<pelm::PELM>& model() const { return state_.model; }
    const Eigen::MatrixXd& X_z() const;
    const Eigen::VectorXi& partition_ids() const;
    const Eigen::VectorXd& train_predictions() const;

    // Replaces the fitted model by `model` (model loading). Nothing is
    // checked: the caller hands over a consistent record.
    void restore(FittedModel model) { state_ = std::move(model); }

protected:
    // The fitted model, for the estimators' own fits.
    FittedModel& state() { return state_; }

    // The estimator's single-output loss, scoring held-out targets y_val (or
    // null). The multiclass classifier has none: std::logic_error.
    virtual std::unique_ptr<SingleOutputLoss> make_loss(const Eigen::VectorXd* y_val) const;
    // The single-output loss of a fit with `options`: make_loss unless the
    // estimator reads a loss from its options (the regressor).
    virtual std::unique_ptr<SingleOutputLoss> make_fit_loss(const Eigen::VectorXd* y_val,
                                                            const FitOptions& options) const;
    // Throws std::invalid_argument for options this estimator refuses (see
    // fit_boosting); `multiclass` allows a multiclass loss, `hessians` says
    // whether the loss offers the hessians Newton leaves need.
    void check_options(const FitOptions& options, bool multiclass, bool hessians) const;

private:
    // The fit behind both fit_boosting overloads; `held` (with targets
    // y_val) is null without held-out rows, `sample_weight` without weights.
    void fit_checked(const pelm::MatrixView& X, const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight,
                     const Eigen::VectorXd* y_val, HeldOutRows* held, const FitOptions& options);
    // The loss of a fit: the options' objective (custom_loss.h) when they
    // have one, make_fit_loss otherwise.
    std::unique_ptr<SingleOutputLoss> fit_loss(const Eigen::VectorXd* y_val, const FitOptions& options) const;
    // Throws std::invalid_argument unless a fit may resume this model
    // (FitOptions::resume): fitted, on the plain path, without held-out rows,
    // n_rounds no fewer than the rounds fitted.
    void check_resumable(bool plain, bool held) const;
    // Held-out rows (or none) that can be scored against d training columns.
    static void check_held(Eigen::Index d, const Eigen::VectorXd* y_val, const HeldOutRows* held,
                           bool missing_ok = false);
    // The loop on the rows of `source`; `sampled` tells whether the fit
    // trained on blocks.
    LoopEnd boost_rows(const RowSource& source, SingleOutputLoss& loss, HeldOutRows* held, const FitOptions& options,
                       bool& sampled);
    // Throws "No geometry state: re-fit the model." unless a fitted geometry
    // model is held.
    void require_geometry_state() const;

    OstrelConfig config_;
    FittedModel state_;
};

}  // namespace ostrel
