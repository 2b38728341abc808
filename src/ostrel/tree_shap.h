#pragma once
// Exact path-dependent Shapley values of one fitted tree for one row: the
// value of a feature set S is the tree's output when the features in S follow
// the row and every other split sends the row down both sides, weighted by
// the children's shares of their parent's cover. The polynomial algorithm
// keeps, along the path from the root, one element per distinct feature
// (its share of the cover when the feature is left out, whether the row
// follows it when the feature is in, and the weight of the subsets of each
// size) and grows or shrinks the subset weights as it goes down.
//
// The interaction variant conditions that game on one feature j being in or
// out: half the difference of feature i's values under the two is the
// interaction of i and j, and what is left of i's own value is its main
// effect.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/leaf_patterns.h"
#include "ostrel/tree_shap_path.h"
#include "pelm/partition_tree.h"

namespace ostrel {

// The refusal of a tree (and so of a model) that holds no covers.
extern const char* const kNoCoversMessage;

// Per node of `tree`: the leaf's value, or for a branch the cover-weighted
// mean of its leaves' values (the plain mean of its children when it covers
// nothing). The tree must hold covers.
std::vector<double> node_means(const pelm::PartitionTree& tree);

class ShapTree {
public:
    using PathElement = ostrel::PathElement;

    // The tree with every node value multiplied by `scale` (the learning
    // rate of its round); with `tables`, contribution tables when the tree
    // is small enough. Throws std::invalid_argument (kNoCoversMessage) when
    // the tree holds no covers.
    ShapTree(const pelm::PartitionTree& tree, double scale, bool tables = true);

    // The cover-weighted mean output: what the contributions start from.
    double expected_value() const { return nodes_.front().value; }
    // Whether contributions come from tables rather than walks.
    bool tabled() const { return patterns_.usable(); }
    // Edges from the root to the deepest leaf.
    std::int32_t depth() const { return depth_; }
    // The features the tree splits on, ascending.
    const std::vector<std::int32_t>& split_features() const { return split_features_; }
    // Path elements a walk of a tree of depth <= `depth` needs.
    static std::size_t scratch_size(std::int32_t depth);

    // phi[f] += contribution of feature f for the row whose feature f sits
    // at row[f * stride]; `scratch` holds scratch_size(depth()) elements.
    // By table when the tree has one (leaf_patterns.h), else by walking it.
    void add_contributions(const double* row, std::ptrdiff_t stride, double* phi, PathElement* scratch) const;
    // out[i * dim + j] += interaction of features i and j (i != j), and
    // out[i * dim + i] += the main effect of feature i, for i, j below the
    // row's feature count; `work` holds 3 * (dim - 1) doubles.
    void add_interactions(const double* row, std::ptrdiff_t stride, double* out, std::ptrdiff_t dim, double* work,
                          PathElement* scratch) const;

private:
    // The game conditioned on one feature: in (+1), out (-1) or none (0).
    struct Condition {
        int sign;
        std::int32_t feature;
    };
    class Walk;

    std::vector<ShapNode> nodes_;
    // Contributions by table, for trees small enough.
    LeafPatterns patterns_;
    std::vector<std::int32_t> split_features_;
    std::int32_t depth_ = 0;
};

}  // namespace ostrel
