/*
 * Turns flat node arrays into the engine's trees, wraps them as learners and hands the finished
 * model to an estimator. Both entry points check the bins first, then build every tree, and only
 * then call restore, so input rejected by these checks leaves the estimator as it was. The
 * multiclass path builds its learners per class and installs them with a second call after the
 * base record.
 */
#include "distributed/plain_model.h"

#include "pelm/binner.h"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace ostrel::distributed {

namespace {

// Checks the array lengths before any indexing, then rebuilds the nodes one by one. The index
// serves only to name the tree in error messages. A lone root with a negative left link is a valid
// tree of one leaf.
pelm::PartitionTree make_tree(const PlainTree& t, std::size_t index, std::int32_t d, std::int32_t n_bins,
                              const std::vector<std::int32_t>& features) {
    const std::size_t m = t.feature.size();
    const std::string where = "tree " + std::to_string(index) + ": ";
    if (m == 0 || t.threshold.size() != m || t.left.size() != m || t.value.size() != m) {
        throw std::invalid_argument(where + "node arrays are empty or of different lengths");
    }
    if (t.importances.size() != static_cast<std::size_t>(d)) {
        throw std::invalid_argument(where + "needs one importance per column");
    }
    // Covers are optional, but a list that is present must match the nodes one to one.
    if (!t.covers.empty() && t.covers.size() != m) {
        throw std::invalid_argument(where + "needs one cover per node, or none");
    }
    pelm::PartitionTree::Parts tree;
    tree.nodes.resize(m);
    std::int32_t leaves = 0;
    for (std::size_t i = 0; i < m; ++i) {
        pelm::TreeNode& node = tree.nodes[i];
        const std::int32_t left = t.left[i];
        // Any negative link marks a leaf, and its feature and threshold are skipped unchecked, so
        // record's fillers pass.
        if (left < 0) {
            node.is_leaf = true;
            // Leaf ids follow array order: left links of 1, -1, -1 give node 1 the id 0 and node 2
            // the id 1.
            node.leaf_id = leaves++;
            node.value = t.value[i];
            continue;
        }
        // Children must come after their parent, which rules out cycles, and both must exist. In a
        // tree of 3 nodes the root may point to 1, as 2 is still in range, but not to 2, as its
        // right child would be 3.
        if (static_cast<std::size_t>(left) <= i || static_cast<std::size_t>(left) + 1 >= m) {
            throw std::invalid_argument(where + "node " + std::to_string(i) + " has bad children");
        }
        if (t.feature[i] < 0 || t.feature[i] >= d) {
            throw std::invalid_argument(where + "node " + std::to_string(i) + " splits on a missing column");
        }
        // Comparisons with NaN are false whatever the row's value, so such a node could not divide
        // its rows by order. Infinite thresholds are not rejected.
        if (std::isnan(t.threshold[i])) {
            throw std::invalid_argument(where + "node " + std::to_string(i) + " has a NaN threshold");
        }
        node.feature = t.feature[i];
        node.threshold = t.threshold[i];
        node.left = left;
        node.right = left + 1;
    }
    tree.feature_importances = t.importances;
    tree.covers = t.covers;
    tree.n_features = d;
    tree.n_leaves = leaves;
    // Like the trees of an in-memory fit, the tree holds no copy of the
    // estimator's edges.
    tree.binning.features = features;
    tree.binning.n_bins = n_bins;
    return pelm::PartitionTree(std::move(tree));
}

// Refusing an empty edge list also ensures that the callers work with at least one column. The bin
// count is checked before the columns because each column's edges are judged against it.
void check_bins(std::int32_t n_bins, const std::vector<std::vector<double>>& edges,
                const std::vector<bool>& is_binary) {
    if (edges.empty() || is_binary.size() != edges.size()) {
        throw std::invalid_argument("install_plain_model needs one edge list and one binary flag per column");
    }
    if (n_bins < 2 || n_bins > pelm::kMaxBins) throw std::invalid_argument("n_bins must be in 2 .. 256");
    for (std::size_t j = 0; j < edges.size(); ++j) {
        // The rule a model file's binner is read by: what is installed here
        // can be saved and loaded again.
        if (!pelm::valid_column_edges(edges[j], is_binary[j], n_bins)) {
            throw std::invalid_argument("column " + std::to_string(j) + " has a bad edge list");
        }
    }
}

// Each learner gets its own copy of the column list and the same learning rate. The first tree is
// reported under first_index, the following ones count up from there.
std::vector<WeakLearner> make_learners(const std::vector<PlainTree>& trees, std::size_t first_index,
                                       std::int32_t d, std::int32_t n_bins,
                                       const std::vector<std::int32_t>& features, double learning_rate) {
    std::vector<WeakLearner> learners;
    learners.reserve(trees.size());
    for (std::size_t i = 0; i < trees.size(); ++i) {
        WeakLearner learner;
        learner.tree = make_tree(trees[i], first_index + i, d, n_bins, features);
        learner.features = features;
        learner.learning_rate = learning_rate;
        learners.push_back(std::move(learner));
    }
    return learners;
}

// No fit has run on this model, so the fitted flags of the binner and of the model are set by
// hand. The column list and learners are taken by value and moved in, while edges and flags are
// copied.
FittedModel binned_model(std::int32_t n_train, double base_prediction, std::int32_t n_bins,
                         const std::vector<std::vector<double>>& edges, const std::vector<bool>& is_binary,
                         std::vector<std::int32_t> features, std::vector<WeakLearner> learners) {
    FittedModel model;
    model.binner.n_bins = n_bins;
    model.binner.edges = edges;
    model.binner.is_binary = is_binary;
    model.binner.fitted = true;
    model.feature_indices = std::move(features);
    model.learners = std::move(learners);
    model.base_prediction = base_prediction;
    model.n_train = n_train;
    model.convergence_round = -1;
    model.fitted = true;
    return model;
}

// The identity list: position j stands for column j, so a tree's feature index is also the
// column's index in the data.
std::vector<std::int32_t> all_columns(std::int32_t d) {
    std::vector<std::int32_t> features(static_cast<std::size_t>(d));
    std::iota(features.begin(), features.end(), 0);
    return features;
}

}  // namespace

void install_plain_model(OstrelBase& estimator, std::int32_t n_train, double base_prediction,
                         std::int32_t n_bins, const std::vector<std::vector<double>>& edges,
                         const std::vector<bool>& is_binary, const std::vector<PlainTree>& trees,
                         double learning_rate) {
    check_bins(n_bins, edges, is_binary);
    const std::int32_t d = static_cast<std::int32_t>(edges.size());
    std::vector<std::int32_t> features = all_columns(d);
    // The learners must be built before the restore call, which moves features away.
    std::vector<WeakLearner> learners = make_learners(trees, 0, d, n_bins, features, learning_rate);
    estimator.restore(
        binned_model(n_train, base_prediction, n_bins, edges, is_binary, std::move(features), std::move(learners)));
}

void install_plain_multiclass(OstrelMulticlassClassifier& estimator, std::int32_t n_train,
                              const std::vector<double>& bases, std::int32_t n_bins,
                              const std::vector<std::vector<double>>& edges, const std::vector<bool>& is_binary,
                              const std::vector<std::vector<PlainTree>>& class_trees, double learning_rate) {
    check_bins(n_bins, edges, is_binary);
    const std::size_t K = bases.size();
    // Requiring at least one class here also guarantees that front() in the next loop has a list
    // to return.
    if (K < 1 || class_trees.size() != K) {
        throw std::invalid_argument("install_plain_multiclass needs one tree list per class initial logit");
    }
    for (const std::vector<PlainTree>& list : class_trees) {
        if (list.size() != class_trees.front().size()) {
            throw std::invalid_argument("every class needs the same number of trees");
        }
    }
    const std::int32_t d = static_cast<std::int32_t>(edges.size());
    const std::vector<std::int32_t> features = all_columns(d);
    MulticlassModel classes;
    classes.n_classes = static_cast<std::int32_t>(K);
    classes.class_weights = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(K));
    classes.class_base_predictions = Eigen::Map<const Eigen::VectorXd>(bases.data(), static_cast<Eigen::Index>(K));
    for (std::size_t k = 0; k < K; ++k) {
        // Trees are numbered across classes for error messages: with 10 trees per class, tree 4 of
        // class 2 is reported as 24. A bad tree in any class throws here, before either restore
        // call.
        classes.class_learners.push_back(
            make_learners(class_trees[k], k * class_trees[k].size(), d, n_bins, features, learning_rate));
    }
    // No rows but K columns, so the width still matches the number of classes.
    classes.train_predictions_multi.resize(0, static_cast<Eigen::Index>(K));
    // Like the engine's own multiclass fit: the base record holds no learners
    // and a zero base score; the class ensembles hold the model.
    estimator.restore(binned_model(n_train, 0.0, n_bins, edges, is_binary, features, {}));
    estimator.restore_classes(std::move(classes));
}

}  // namespace ostrel::distributed
