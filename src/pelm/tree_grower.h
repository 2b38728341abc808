#pragma once
// Grows a partition tree breadth-first on a float64 target, with split search
// on one-byte bin histograms, and hands out the fitted tree with the leaf id
// of every training row. Leaves are numbered in order of creation.
//
// The steps of a build: the expansion queue decides which node may still
// split (ExpansionQueue, grow_state.h); the lookahead searches waiting nodes a
// batch at a time and partitions their rows by their best splits
// (SplitLookahead); the grower takes or refuses each split at the node's
// turn and assembles the nodes; the leaves' values, the nodes' covers and the
// row-to-leaf map come last (tree_leaves.h).

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pelm/bin_codes.h"
#include "pelm/matrix_view.h"
#include "pelm/partition_tree.h"
#include "pelm/tree_params.h"

namespace pelm {

// Whether the fitted tree keeps a copy of the edges it grew by (the
// geometry model's tree, which is stored with its edges) or bins by its
// owner's (a boosting fit's trees, which share the estimator's).
enum class TreeEdges { Owner, Copy };

struct GrownTree {
    PartitionTree tree;
    Eigen::VectorXi leaf_of_row;  // the leaf id of every training row
};

class TreeGrower {
public:
    explicit TreeGrower(const TreeParams& params, TreeEdges edges = TreeEdges::Owner)
        : params_(params), keep_edges_(edges) {}

    // Grows a tree. Column k of X_binned holds the codes of
    // continuous_features[k], binned by edges[k] (the split thresholds are
    // those edges, so they route exactly the rows the search counted).
    // With sample_weight (n non-negative finite weights; the caller checks
    // them) gains, leaf values and covers are weighted; unit weights give
    // the same tree as none. Throws std::invalid_argument for inputs of
    // mismatched sizes, feature indices outside X, fewer edge lists than
    // continuous features, monotone directions (TreeParams) that are not
    // -1, 0 or 1 per column of X, or a full tree beyond check_tree_capacity.
    // `column_codes` (optional): X_binned a column after another; the rows
    // of a split on a column of more than two edges are then moved by its
    // codes rather than its values (the same rows, by the threshold's
    // construction), which reads a byte per row instead of eight.
    GrownTree grow(const MatrixView& X, const BinCodes& X_binned,
                   const std::vector<std::int32_t>& continuous_features,
                   const std::vector<std::int32_t>& binary_features, const Eigen::VectorXd& y,
                   const std::vector<std::vector<double>>& edges,
                   const Eigen::VectorXd* sample_weight = nullptr,
                   const ColumnCodes* column_codes = nullptr) const;

private:
    TreeParams params_;
    TreeEdges keep_edges_;
};

}  // namespace pelm
