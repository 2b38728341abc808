#pragma once
// A fitted binary regression tree: its nodes, the features and thresholds
// they split on, its leaf values, the importance of each feature and, for a
// tree grown in this process, the cover of every node. Built complete (by
// TreeGrower, a model file's reader or an assembled distributed fit) and
// never changed afterwards; the geometry model uses its leaves as
// partitions, the boosting loop as the weak learner of one round.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pelm/category_set.h"
#include "pelm/matrix_view.h"

namespace pelm {

// Whether a value x goes left of a split at `threshold` that sends missing
// values left when `missing_left` is set: x <= threshold does, a NaN as the
// split says. Without a branch, for the scorers' unrolled walks.
inline bool goes_left(double threshold, bool missing_left, double x) {
    // In integer arithmetic: the missing sides vary from split to split, and
    // a branch on them would be mispredicted about half the time.
    const unsigned at_or_below = threshold >= x;
    const unsigned nan = x != x;
    return (at_or_below | (static_cast<unsigned>(missing_left) & nan)) != 0;
}

struct TreeNode {
    std::int32_t feature = -1;
    double threshold = 0.0;  // a row goes left when its value is <= threshold
    bool is_binary = false;
    // Where a row whose value is missing (NaN) goes: left when set, else right.
    bool missing_left = false;
    // -1, or a split of a categorical column: the index of the set of levels
    // that go left among the tree's category sets (threshold unused).
    std::int32_t category_set = -1;
    std::int32_t left = -1;
    std::int32_t right = -1;  // always left + 1
    bool is_leaf = false;
    std::int32_t leaf_id = -1;
    double value = 0.0;  // mean target of the leaf's training rows, or a Newton step
};

// Whether a row whose value of the node's feature is x goes left: values at
// or below the threshold do, a NaN as the node says.

// How the tree's continuous features were binned when it grew: the
// continuous-feature list (the split search's column k is features[k]) and
// the bin count. `edges` is the tree's own copy of their edges, or empty when
// the tree bins by its owner's edges (a boosting fit's trees share the
// estimator's).
struct TreeBinning {
    std::vector<std::int32_t> features;
    std::vector<std::vector<double>> edges;
    std::int32_t n_bins = 32;
    // The model file's edges-ready flag: set for every grown tree; a tree
    // read from a file keeps what the file says, so it writes back the same
    // bytes.
    bool edges_ready = true;
};

class PartitionTree {
public:
    // Everything a fitted tree holds, for those that assemble one.
    struct Parts {
        std::vector<TreeNode> nodes;  // the root first, children after their parent
        std::int32_t n_features = 0;
        std::int32_t n_leaves = 0;
        // Total gain of the splits on each column, normalised to sum 1 when
        // the total is positive.
        std::vector<double> feature_importances;
        std::vector<std::int32_t> binary_features;
        TreeBinning binning;
        // Per node, the training rows that reached it, or their weight sum
        // when the tree grew on weighted rows; a node's children's covers
        // add up to its own. Empty for a tree that was not grown here (read
        // from a model file, assembled from a distributed fit).
        std::vector<double> covers;
        // The level sets of the tree's categorical splits (TreeNode::category_set).
        std::vector<CategorySet> category_sets;
    };

    // A tree that was never grown: it answers nothing.
    PartitionTree() = default;
    // Throws std::invalid_argument without nodes or with covers that are
    // not one per node.
    explicit PartitionTree(Parts parts);

    bool fitted() const { return !parts_.nodes.empty(); }
    const Parts& parts() const { return parts_; }
    const std::vector<TreeNode>& nodes() const { return parts_.nodes; }
    std::int32_t n_features() const { return parts_.n_features; }
    std::int32_t n_leaves() const { return parts_.n_leaves; }
    const std::vector<double>& feature_importances() const { return parts_.feature_importances; }
    const std::vector<std::int32_t>& binary_features() const { return parts_.binary_features; }
    const TreeBinning& binning() const { return parts_.binning; }
    const std::vector<double>& covers() const { return parts_.covers; }

    Eigen::VectorXi apply(const MatrixView& X) const;
    void predict_into(const MatrixView& X, Eigen::VectorXd& out) const;
    Eigen::VectorXd predict(const MatrixView& X) const;

    // Node reached by one row whose feature f sits at row[f * stride]. The
    // tree must be fitted and the row must have n_features entries.
    std::int32_t leaf_node(const double* row, std::ptrdiff_t stride) const {
        const TreeNode* base = parts_.nodes.data();
        std::int32_t i = 0;
        while (!base[i].is_leaf) {
            const TreeNode& node = base[i];
            i = goes_left(node, row[static_cast<std::ptrdiff_t>(node.feature) * stride]) ? node.left : node.right;
        }
        return i;
    }

    // Whether a row whose value of the node's feature is x goes left.
    bool goes_left(const TreeNode& node, double x) const {
        if (node.category_set >= 0) {
            return pelm::goes_left(parts_.category_sets[static_cast<std::size_t>(node.category_set)], node.missing_left,
                                   x);
        }
        return pelm::goes_left(node.threshold, node.missing_left, x);
    }

    // Leaf values indexed by leaf id.
    std::vector<double> leaf_values() const;
    // The same tree with the values of its leaves replaced by `values`
    // (indexed by leaf id, n_leaves of them): the boosting loop's Newton
    // leaves. Splits, leaf ids, importances and covers stay. Throws
    // std::invalid_argument for another count.
    PartitionTree with_leaf_values(const std::vector<double>& values) &&;

private:
    void check_predict_input(const MatrixView& X) const;

    Parts parts_;
};

}  // namespace pelm
