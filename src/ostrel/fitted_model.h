#pragma once
// What a fit leaves behind, apart from how it got there: the weak learners
// and the initial score, the binning (its edges held once), the geometry
// state and the fit's diagnostics. An estimator holds one FittedModel; the
// scratch a fit needs only while it runs lives in a FitWorkspace
// (fit_workspace.h) and is gone when the fit returns.
//
// The record is what the model codec writes and reads back. An estimator
// exposes it read-only and takes a whole one back through restore() (model
// loading, tests that build a model by hand).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "pelm/binner.h"
#include "pelm/partition_tree.h"

namespace pelm {
class PELM;
}

namespace ostrel {

// One round's model: a tree and the shrinkage its predictions get.
struct WeakLearner {
    pelm::PartitionTree tree;
    std::vector<std::int32_t> features;
    double learning_rate = 0.0;
};

struct FittedModel {
    using EdgeLists = std::vector<std::vector<double>>;

    bool fitted = false;
    std::int32_t convergence_round = -1;
    double last_noise_modulation = 1.0;
    double init_noise_modulation = 1.0;
    std::int32_t n_train = 0;
    std::int32_t n_init_reduced = 0;
    std::vector<double> rho_trace;
    std::vector<double> yw_eff_trace;
    std::vector<double> convergence_history;

    double base_prediction = 0.0;
    std::vector<WeakLearner> learners;
    // The binner of the last fit; its edges are the estimator's bin edges,
    // which every tree of the fit bins by (trees hold no copy).
    pelm::Binner binner;
    std::vector<std::int32_t> feature_indices;

    // Geometry model of the last geometry fit (null until one). Its whitened
    // training rows and partition ids are the estimator's X_z and
    // partition_ids; nothing else holds a copy of them.
    std::shared_ptr<pelm::PELM> model;
    // Raw scores of the rows given to the last geometry fit.
    Eigen::VectorXd train_predictions;

    // Values a model file may hold that differ from the ones above (files
    // are read as they are). Empty after every fit.
    std::optional<EdgeLists> own_bin_edges;
    std::optional<Eigen::MatrixXd> own_X_z;
    std::optional<Eigen::VectorXi> own_partition_ids;

    // The estimator's bin edges: the binner's, unless a file gave others.
    const EdgeLists& bin_edges() const { return own_bin_edges ? *own_bin_edges : binner.edges; }
    // The geometry model's whitened training rows and partition ids (empty
    // without a model), unless a file gave others.
    const Eigen::MatrixXd& X_z() const;
    const Eigen::VectorXi& partition_ids() const;

    // Whether the geometry model was loaded from bytes saved without its
    // training data: it maps new rows, but holds no training rows, and the
    // training rows' scores are gone too.
    bool training_rows_left_out() const;
};

// The one-line refusal of a training-data diagnostic (`what`) on a model
// saved without its training data: how to keep them.
std::string training_data_left_out_message(const char* what);
// Throws std::runtime_error with that message when `model` left its training
// rows out.
void require_training_data(const FittedModel& model, const char* what);

}  // namespace ostrel
