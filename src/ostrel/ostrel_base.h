#pragma once
// The estimator base: its configuration, its fitted model (fitted_model.h:
// weak learners, bin edges, geometry state, diagnostics) and the boosting
// loop over K outputs that every estimator runs (boosting_loop.cpp). A fit's
// scratch lives in a FitWorkspace for the length of the fit only. The
// regressor and the binary classifier supply their single-output loss through
// the virtuals below; the multiclass classifier brings a loss of its own
// (boosting_loss.h).

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "ostrel/config.h"
#include "ostrel/fit_options.h"
#include "ostrel/fit_workspace.h"
#include "ostrel/fitted_model.h"
#include "ostrel/held_out.h"
#include "ostrel/training_block.h"
#include "pelm/bin_codes.h"
#include "pelm/binner.h"
#include "pelm/matrix_view.h"
#include "pelm/partition_tree.h"
#include "pelm/tree_params.h"

namespace pelm {
class PELM;
}

namespace ostrel {

class BlockScores;

class OstrelBase {
public:
    using WeakLearner = ostrel::WeakLearner;
    using RowMajorMatrixXd = ostrel::RowMajorMatrixXd;

    // The training set one geometry resampling produces: the kept real rows
    // (in reduced_indices order) followed by n_synthetic synthetic rows.
    // With sample weights, w holds the weight of every row (a kept row's own,
    // a synthetic row's interpolated from its neighbours); empty otherwise.
    struct ResampleResult {
        Eigen::MatrixXd X;
        Eigen::VectorXd y;
        Eigen::VectorXd w;
        std::vector<std::int32_t> reduced_indices;
        double noise_modulation = 1.0;
        std::int32_t n_synthetic = 0;
    };

    explicit OstrelBase(OstrelConfig config);
    virtual ~OstrelBase() = default;
    OstrelBase(const OstrelBase&) = default;
    OstrelBase(OstrelBase&&) = default;
    OstrelBase& operator=(const OstrelBase&) = default;
    OstrelBase& operator=(OstrelBase&&) = default;

    // The raw score every row starts from. With sample_weight (one
    // non-negative weight per entry of y) the score is the weighted one; when
    // those weights sum to 0 they are ignored. Unit weights give exactly the
    // unweighted score.
    virtual double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) = 0;
    // Pseudo-residuals of targets y at raw scores F.
    virtual Eigen::VectorXd compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) = 0;
    // Targets of resampled rows from their pseudo-residuals g and scores F.
    virtual Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& g,
                                                   const Eigen::VectorXd& F) const;
    // Whether the loss has hessians, which Newton leaves (FitOptions) need.
    virtual bool has_hessians() const { return false; }
    // Hessians of the loss at targets y and raw scores F, weighted like
    // compute_gradients weighs its pseudo-residuals. Only called when
    // has_hessians(); throws std::logic_error otherwise.
    virtual Eigen::VectorXd compute_hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const;

    // Mean loss of targets y at raw scores F: what held-out rows are scored
    // with during a fit; weighted by sample_weight when given.
    virtual double validation_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                                   const Eigen::VectorXd* sample_weight = nullptr) const = 0;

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
    // `options` (fit_options.h): leaf_rule Newton needs has_hessians();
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
    // Raw scores from all learners; "Model not fitted" before a fit.
    Eigen::VectorXd predict_raw(const pelm::MatrixView& X) const;
    // Summed per-tree importances, normalised to sum 1 when positive.
    std::vector<double> feature_importances() const;

    // Whitened coordinates and partition ids of new rows under the geometry
    // model of the last geometry fit; "No geometry state: re-fit the model."
    // without one.
    Eigen::MatrixXd to_z(const pelm::MatrixView& X) const;
    Eigen::VectorXi apply(const pelm::MatrixView& X) const;

    // Rebuilds the training set from the geometry of (X, y): fits a new model
    // into `slot` when it is empty or unfitted, refits it otherwise; reduces,
    // expands and labels the synthetic rows. `round` offsets every seed.
    // With `sample_weight` (one weight per row of X) the kept rows keep their
    // weights and every synthetic row gets the inverse-distance-weighted mean
    // of the weights of the kept rows its target comes from; the model, the
    // noise estimate and the selection do not look at the weights. The
    // scratch of the noise estimate and of the target assignment is the
    // fit's workspace `ws`, or a local one when null. A model fitted here
    // within a fit (`ws` given) keeps no copy of its raw rows (PELM
    // keep_rows): the loop gives it them when the fit ends.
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
    // The same assignment for several value columns at once (n_ref x c):
    // column c of the result is knn_assign_y of column c, bit for bit, with
    // the distances computed once (into `scratch`).
    Eigen::MatrixXd knn_assign_columns(const Eigen::MatrixXd& synthetic_z, const Eigen::MatrixXd& reference_z,
                                       const Eigen::Ref<const Eigen::MatrixXd>& reference_values,
                                       RowMajorMatrixXd& scratch) const;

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
    // whitened training rows and their partition ids (empty without one).
    const std::shared_ptr<pelm::PELM>& model() const { return state_.model; }
    const Eigen::MatrixXd& X_z() const { return state_.X_z(); }
    const Eigen::VectorXi& partition_ids() const { return state_.partition_ids(); }
    const Eigen::VectorXd& train_predictions() const { return state_.train_predictions; }

    // Replaces the fitted model by `model` (model loading). Nothing is
    // checked: the caller hands over a consistent record.
    void restore(FittedModel model) { state_ = std::move(model); }

protected:
    // The fitted model, for the estimators' own fits.
    FittedModel& state() { return state_; }

    // The ensembles a fit grows: for every output, its list of learners and
    // where its initial score is stored.
    struct Ensembles {
        std::vector<std::vector<WeakLearner>*> lists;
        std::vector<double*> base;
    };
    // What the loop leaves for the estimator to store.
    struct LoopEnd {
        // Raw scores of the training rows (the last block with block
        // sampling), one vector per output.
        Columns F_t;
        // The fit ended with a fitted geometry model (now the fitted
        // model's, with its X_z and partition_ids).
        bool geometry_state = false;
    };

    // The fit behind both fit_boosting overloads; `held` (with targets
    // y_val) is null without held-out rows, `sample_weight` without weights.
    void fit_checked(const pelm::MatrixView& X, const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight,
                     const Eigen::VectorXd* y_val, HeldOutRows* held, const FitOptions& options);
    // What every fit does before its loop: resets the traces, the
    // convergence round and n_train, numbers the features, fits the binner on
    // X and codes the training block into the workspace.
    // The binner cuts columns by options.bin_rule.
    void start_fit(const pelm::MatrixView& X, const TrainingBlock& block, FitWorkspace& ws,
                   const FitOptions& options);

    // The boosting loop over the outputs of `loss` (boosting_loop.cpp): plain
    // boosting on the training block, or boosting on geometry-resampled rows.
    // `block` carries the block-sampling state the refits advance; X, y and
    // sample_weight (null without weights) are what the blocks are drawn
    // from. Sets the initial scores, appends the learners, fills the
    // diagnostics and, on the geometry path, the geometry state; sets fitted.
    // `ws` is the fit's workspace (start_fit filled its codes); `options`
    // give the leaf rule (checked by the caller).
    LoopEnd run_boosting(BoostingLoss& loss, const Ensembles& ens, const pelm::MatrixView& X, const Eigen::VectorXd& y,
                         const Eigen::VectorXd* sample_weight, TrainingBlock& block, HeldOutRows* held, bool plain,
                         const FitOptions& options, FitWorkspace& ws);
    // One round: a tree per output on `rows` (codes, targets T, weights w or
    // null) fitted to the loss's pseudo-residuals, its leaf values set by
    // the options' leaf rule; F (scores of `rows`) and, when given, the
    // block's scores updated output by output.
    void fit_round(std::int32_t round, BoostingLoss& loss, const Ensembles& ens, const pelm::MatrixView& rows,
                   const pelm::BinCodes& codes, const Columns& T, const Eigen::VectorXd* w, Columns& F,
                   BlockScores* block_scores, const FitOptions& options);
    // Throws std::invalid_argument for options this estimator refuses (see
    // fit_boosting); `multiclass` allows a multiclass loss.
    void check_options(const FitOptions& options, bool multiclass) const;
    // Every output's initial score plus all its learners, for every row of X.
    Columns ensemble_scores(const Ensembles& ens, const pelm::MatrixView& X) const;
    // Starts the held-out scores at the initial scores and records their loss.
    void score_base(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens) const;
    // Adds every output's newest learner to the held-out scores and records
    // their loss; true when it is a new best.
    bool score_round(HeldOutRows& held, BoostingLoss& loss, const Ensembles& ens) const;
    // Drops every output's learners after the best round (a truncating rule
    // only); true when any were dropped.
    bool keep_best_learners(const HeldOutRows& held, const Ensembles& ens);

    // Records the geometry state after the best round so far.
    void take_snapshot(GeometrySnapshot& snapshot, const std::shared_ptr<pelm::PELM>& slot,
                       const TrainingBlock& block) const;
    // Called before the loop may refit its model in place: a snapshot that
    // still refers to that model keeps a private copy of it.
    static void detach_snapshot(GeometrySnapshot& snapshot, const std::shared_ptr<pelm::PELM>& slot);
    // Puts the snapshot's state back: the loop's model (slot), the trace
    // lengths, the last noise modulation, no convergence round, and the
    // training block (its rows; the fit bins nothing after this). `y` (and
    // `sample_weight`) are what the blocks were drawn with.
    void restore_snapshot(const GeometrySnapshot& snapshot, std::shared_ptr<pelm::PELM>& slot,
                          TrainingBlock& block, const pelm::MatrixView& X, const Eigen::VectorXd& y,
                          const Eigen::VectorXd* sample_weight);

    // The tree parameters of round `round`.
    pelm::TreeParams tree_params(std::int32_t round) const;
    // A learner whose tree bins by the estimator's bin edges. The tree holds
    // no copy of them: its build is given the estimator's edges (fit_round),
    // so the edges are stored once, by the estimator.
    WeakLearner prepare_learner() const;
    // Early stopping at a refit round: records the mean absolute gradient and
    // reports (setting convergence_round) when it fell by less than
    // convergence_tol relative to two refit rounds earlier.
    bool converged(double mean_abs_gradient, std::int32_t round);
    // Mean of |g| over the training rows: Σ|g| / n, or Σ w|g| / Σ w with
    // weights (when they sum to more than 0).
    static double mean_abs(const Eigen::VectorXd& g, const Eigen::VectorXd* w);
    // Throws "No geometry state: re-fit the model." unless a fitted geometry
    // model is held.
    void require_geometry_state() const;

private:
    OstrelConfig config_;
    FittedModel state_;
};

}  // namespace ostrel
