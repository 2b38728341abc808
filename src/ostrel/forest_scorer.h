#pragma once
// Scoring many rows with a list of fitted trees. The trees are copied into one
// compact array in which every leaf points to itself, so a row walks a fixed
// number of steps (the tree's depth) with no data-dependent branch, and each
// step goes left exactly when the tree's own traversal would: when the node's
// threshold >= the row's value, and for a NaN as the node says. Every row still receives
// its additions one tree at a time, in list order, as learning rate x leaf
// value, so the sums are the same as the trees' own traversal gives.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pelm/matrix_view.h"
#include "pelm/partition_tree.h"

namespace ostrel {

class ForestScorer {
public:
    // Appends a tree whose leaf values are scaled by `learning_rate`. Throws
    // std::runtime_error "PartitionTree not fitted" for an unfitted tree.
    void add(const pelm::PartitionTree& tree, double learning_rate);

    std::size_t size() const { return trees_.size(); }

    // For rows start .. stop - 1 of X: out[i] += learning_rate_t * leaf value
    // of tree t, for t in the order added. X needs as many columns as the
    // trees' largest feature number + 1 (the caller checks the column count).
    void accumulate(const pelm::MatrixView& X, Eigen::Index start, Eigen::Index stop, double* out) const;
    // The same for the listed rows of X: out[r] for r = rows[0], ..., rows[count - 1].
    void accumulate_rows(const pelm::MatrixView& X, const std::int32_t* rows, Eigen::Index count, double* out) const;

    // Rows per block when a caller splits the rows into tasks.
    static constexpr Eigen::Index kBlockRows = 256;

    // Adds each scorer's trees to its output column out[k] for n rows of X:
    // rows 0 .. n - 1, or rows[0] .. rows[n - 1] when `rows` is given (out[k]
    // indexed by row number either way). The rows go in blocks of kBlockRows
    // on the engine's threads, each block through every scorer in turn:
    // every entry receives its additions in learner order while the trees
    // and the block's rows stay in cache.
    static void accumulate_in_blocks(const std::vector<ForestScorer>& scorers, const pelm::MatrixView& X,
                                     Eigen::Index n, const std::int32_t* rows, const std::vector<double*>& out);

private:
    struct Node {
        double threshold;
        double value;
        std::int32_t feature;
        // Left and right child, as positions in nodes_; a leaf's are itself.
        // Indexed by "goes right", so a step needs no branch.
        std::int32_t child[2];
        // Bit 0: a NaN goes left. A split on levels: 2 + 2 × its index in
        // sets_ + bit 0 (threshold unused).
        std::int32_t kind;
    };
    struct Tree {
        std::int32_t root;
        std::int32_t steps;  // edges from the root to the deepest leaf
        double learning_rate;
        bool levels;  // the tree splits on sets of levels
    };
    static std::int32_t deepest_leaf(const pelm::PartitionTree& tree);

    std::vector<Node> nodes_;
    std::vector<pelm::CategorySet> sets_;
    std::vector<Tree> trees_;
    std::vector<std::int32_t> depth_;  // scratch of add()
};

}  // namespace ostrel
