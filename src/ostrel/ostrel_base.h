#pragma once
// The estimator base: configuration, fitted weak learners, geometry state and
// the boosting loop of the regressor and the binary classifier. Subclasses
// supply the loss (initial score and pseudo-residuals).

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/training_block.h"
#include "pelm/bin_codes.h"
#include "pelm/binner.h"
#include "pelm/partition_tree.h"
#include "pelm/pelm_config.h"

namespace pelm {
class PELM;
}

namespace ostrel {

class OstrelBase {
public:
    // One round's model: a tree and the shrinkage its predictions get.
    struct WeakLearner {
        pelm::PartitionTree tree;
        std::vector<std::int32_t> features;
        double learning_rate = 0.0;
    };

    using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // The training set one geometry resampling produces: the kept real rows
    // (in reduced_indices order) followed by n_synthetic synthetic rows.
    struct ResampleResult {
        Eigen::MatrixXd X;
        Eigen::VectorXd y;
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

    // The raw score every row starts from.
    virtual double initial_prediction(const Eigen::VectorXd& y) = 0;
    // Pseudo-residuals of targets y at raw scores F.
    virtual Eigen::VectorXd compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) = 0;
    // Targets of resampled rows from their pseudo-residuals g and scores F.
    virtual Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& g,
                                                   const Eigen::VectorXd& F) const;

    // Fits the estimator: plain boosting when 1 <= d <= d_geom_threshold,
    // geometry resampling otherwise. Throws std::invalid_argument on inputs
    // the loop cannot use (empty X, y of another length, non-finite X,
    // max_depth outside 0..29, n_bins outside 2..256).
    void fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

    // Raw scores from the first n_trees learners (all when negative).
    Eigen::VectorXd predict_from_trees(const Eigen::MatrixXd& X, int n_trees) const;
    // Raw scores from all learners; "Model not fitted" before a fit.
    Eigen::VectorXd predict_raw(const Eigen::MatrixXd& X) const;
    // Summed per-tree importances, normalised to sum 1 when positive.
    std::vector<double> feature_importances() const;

    // Whitened coordinates and partition ids of new rows under the geometry
    // model of the last geometry fit; "No geometry state: re-fit the model."
    // without one.
    Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;
    Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;

    // Rebuilds the training set from the geometry of (X, y): fits a new model
    // into `slot` when it is empty or unfitted, refits it otherwise; reduces,
    // expands and labels the synthetic rows. `round` offsets every seed.
    ResampleResult do_resample(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                               std::int32_t round, std::shared_ptr<pelm::PELM>& slot);

    // Inverse-distance-weighted targets of synthetic rows from their three
    // nearest reference rows (whitened coordinates); at most 5000 reference
    // rows are used. Writes knn_scratch.
    Eigen::VectorXd knn_assign_y(const Eigen::MatrixXd& synthetic_z,
                                 const Eigen::MatrixXd& reference_z,
                                 const Eigen::VectorXd& reference_y) const;

    bool is_fitted() const { return fitted; }
    std::int32_t convergence_round() const { return convergence_round_; }
    double last_noise_modulation() const { return last_noise_modulation_; }
    double init_noise_modulation() const { return init_noise_modulation_; }
    std::int32_t n_train() const { return n_train_; }
    std::int32_t n_init_reduced() const { return n_init_reduced_; }

    // State. Members that share their name with an accessor carry a trailing
    // underscore.
    OstrelConfig config;
    bool fitted = false;
    std::int32_t convergence_round_ = -1;
    double last_noise_modulation_ = 1.0;
    double init_noise_modulation_ = 1.0;
    std::int32_t n_train_ = 0;
    std::int32_t n_init_reduced_ = 0;
    std::vector<double> rho_trace;
    std::vector<double> yw_eff_trace;
    std::vector<double> convergence_history;
    double base_prediction = 0.0;
    std::vector<WeakLearner> learners;
    std::shared_ptr<pelm::PELM> model;
    Eigen::MatrixXd X_z;
    Eigen::VectorXi partition_ids;
    Eigen::VectorXd train_predictions;
    mutable RowMajorMatrixXd knn_scratch;
    pelm::Binner binner;
    pelm::BinCodes X_binned;
    std::vector<std::int32_t> feature_indices;
    std::vector<std::vector<double>> bin_edges;

protected:
    // The tree parameters of round `round`.
    pelm::PELMConfig tree_config(std::int32_t round) const;
    // A learner whose tree reuses the estimator's bin edges.
    WeakLearner prepare_learner() const;
    // Boosting on the training rows themselves (first block only when block
    // sampling is on).
    void fit_plain(TrainingBlock& block);
    // Boosting on geometry-resampled rows. `block` carries the block-sampling
    // state the refits advance.
    void fit_geometry(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, TrainingBlock& block);
    // Throws "No geometry state: re-fit the model." unless a fitted geometry
    // model is held.
    void require_geometry_state() const;

    // The resampled set of the geometry path (rows, targets, kept-row
    // indices, synthetic count, raw scores, bin codes).
    struct ResampledSet;
    // Scores of the resampled rows: kept rows from the training rows' scores
    // F_t, synthetic rows predicted by all learners.
    void scores_from_training_rows(ResampledSet& set, const Eigen::VectorXd& F_t) const;
};

}  // namespace ostrel
