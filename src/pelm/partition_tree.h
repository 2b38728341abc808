#pragma once
// A binary regression tree grown breadth-first on a float64 target, with split
// search on one-byte bin histograms. Its leaves are numbered in order of
// creation; the geometry model uses them as partitions, the boosting loop as
// the weak learner of one round.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "pelm/bin_codes.h"
#include "pelm/matrix_view.h"
#include "pelm/split_search.h"
#include "pelm/tree_params.h"

namespace pelm {

struct TreeNode {
    std::int32_t feature = -1;
    double threshold = 0.0;  // a row goes left when its value is <= threshold
    bool is_binary = false;
    std::int32_t left = -1;
    std::int32_t right = -1;  // always left + 1
    bool is_leaf = false;
    std::int32_t leaf_id = -1;
    double value = 0.0;  // mean target of the leaf's training rows, or what set_leaf_values put
};

// Largest tree a configuration may ask for when its leaf minimum is below 1
// (every node, empty ones included, then splits down to the depth limit).
inline constexpr std::int64_t kMaxFullTreeLeaves = std::int64_t{1} << 16;

// Throws std::invalid_argument when min_samples_leaf <= 0 and the full tree
// that the depth and leaf cap allow would exceed kMaxFullTreeLeaves leaves.
void check_tree_capacity(std::int32_t max_depth, std::int32_t max_leaves, std::int32_t min_samples_leaf);

class PartitionTree {
public:
    std::vector<TreeNode> nodes;
    std::vector<double> feature_importances;
    std::int32_t n_features = 0;
    std::int32_t n_leaves = 0;
    bool fitted = false;

    // Edges of the continuous features, in the order of `edge_features`. An
    // owner may supply them (and set `edges_ready`); a build then reuses them
    // as long as its continuous-feature list equals `edge_features`.
    std::vector<std::vector<double>> bin_edges;
    std::vector<std::int32_t> edge_features;
    std::vector<std::int32_t> binary_features;
    std::int32_t n_bins = 32;
    bool edges_ready = false;

    // Grows the tree. Column k of X_binned holds the codes of
    // continuous_features[k]. Returns the leaf id of every training row.
    // With sample_weight (n non-negative finite weights; the caller checks
    // them) gains and leaf values are weighted; unit weights give the same
    // tree as none. With `edges` (one list per continuous feature, those that
    // produced X_binned) the build bins by them and leaves the tree's own
    // edges alone: several trees can then be grown at once from one owner's
    // edges without copying them.
    Eigen::VectorXi build(const MatrixView& X, const BinCodes& X_binned,
                          const std::vector<std::int32_t>& continuous_features,
                          const std::vector<std::int32_t>& binary_feature_list,
                          const Eigen::VectorXd& y, const TreeParams& params,
                          const Eigen::VectorXd* sample_weight = nullptr,
                          const std::vector<std::vector<double>>* edges = nullptr);

    Eigen::VectorXi apply(const MatrixView& X) const;
    void predict_into(const MatrixView& X, Eigen::VectorXd& out) const;
    Eigen::VectorXd predict(const MatrixView& X) const;

    // (max_leaves, min_samples_leaf) from the data size; the geometry model
    // uses them in place of its configured ones when it auto-tunes.
    static std::pair<std::int32_t, std::int32_t> auto_tune_params(std::int32_t n_samples,
                                                                  std::int32_t n_features,
                                                                  bool partitioning);

    SplitCandidate evaluate_continuous_splits(const std::vector<std::int32_t>& rows,
                                              const BinCodes& X_binned,
                                              const std::vector<std::int32_t>& continuous_features,
                                              const Eigen::VectorXd& y,
                                              const std::vector<std::vector<double>>& edges,
                                              std::int32_t bins, std::int32_t min_samples_leaf,
                                              SplitStrategy strategy, std::uint64_t seed);
    SplitCandidate evaluate_binary_splits(const std::vector<std::int32_t>& rows,
                                          const MatrixView& X,
                                          const std::vector<std::int32_t>& binary_feature_list,
                                          const Eigen::VectorXd& y) const;

    // Node reached by one row whose feature f sits at row[f * stride]. The
    // tree must be fitted and the row must have n_features entries.
    std::int32_t leaf_node(const double* row, std::ptrdiff_t stride) const {
        const TreeNode* base = nodes.data();
        std::int32_t i = 0;
        while (!base[i].is_leaf) {
            const TreeNode& node = base[i];
            i = node.threshold >= row[static_cast<std::ptrdiff_t>(node.feature) * stride]
                    ? node.left
                    : node.right;
        }
        return i;
    }

    // Leaf values indexed by leaf id.
    std::vector<double> leaf_values() const;
    // Replaces the values of a grown tree's leaves by `values` (indexed by
    // leaf id, n_leaves of them): the boosting loop's Newton leaves. Splits,
    // leaf ids and importances stay. Throws std::invalid_argument for
    // another count.
    void set_leaf_values(const std::vector<double>& values);

private:
    void compute_own_edges(const MatrixView& X,
                           const std::vector<std::int32_t>& continuous_features, std::int32_t bins);
    void check_predict_input(const MatrixView& X) const;
};

}  // namespace pelm
