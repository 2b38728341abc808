// Monotone constraints of the trees: the split search refuses splits against
// a column's direction, and the leaf pass makes any tree monotone in its
// constrained columns while leaving an already monotone tree as it is. The
// reference check evaluates a tree on every cell of the grid its thresholds
// cut and walks each constrained axis.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pelm/binner.h"
#include "pelm/monotone_leaves.h"
#include "pelm/partition_tree.h"
#include "pelm/pcg64.h"
#include "pelm/split_search.h"
#include "pelm/tree_grower.h"

namespace {

using pelm::PartitionTree;
using pelm::TreeNode;

constexpr int kFeatures = 3;
// Thresholds of the random trees, and one point inside each cell they cut.
const std::vector<double> kThresholds = {0.2, 0.4, 0.6, 0.8};
const std::vector<double> kCellPoints = {0.1, 0.3, 0.5, 0.7, 0.9};

// A random tree over kFeatures columns: splits on random columns at random
// thresholds (repeated and contradicting ones included, so some leaves no
// point reaches), random leaf values and positive covers.
class RandomTree {
public:
    RandomTree(std::uint64_t seed, int max_depth) : rng_(seed) {
        parts_.nodes.emplace_back();
        grow(0, 0, max_depth);
        parts_.n_features = kFeatures;
        parts_.feature_importances.assign(kFeatures, 0.0);
        parts_.covers.assign(parts_.nodes.size(), 0.0);
        for (std::size_t i = parts_.nodes.size(); i-- > 0;) {
            const TreeNode& n = parts_.nodes[i];
            parts_.covers[i] = n.is_leaf ? static_cast<double>(1 + rng_.uniform_int(0, 20))
                                         : parts_.covers[static_cast<std::size_t>(n.left)] +
                                               parts_.covers[static_cast<std::size_t>(n.right)];
        }
    }

    PartitionTree tree() const { return PartitionTree(parts_); }

private:
    void grow(std::size_t i, int depth, int max_depth) {
        if (depth == max_depth || (depth > 0 && rng_.uniform() < 0.25)) {
            TreeNode& leaf = parts_.nodes[i];
            leaf.is_leaf = true;
            leaf.leaf_id = parts_.n_leaves++;
            leaf.value = rng_.uniform(-1.0, 1.0);
            return;
        }
        const std::int32_t left = static_cast<std::int32_t>(parts_.nodes.size());
        parts_.nodes.emplace_back();
        parts_.nodes.emplace_back();
        TreeNode& n = parts_.nodes[i];
        n.feature = static_cast<std::int32_t>(rng_.uniform_int(0, kFeatures - 1));
        n.threshold = kThresholds[static_cast<std::size_t>(rng_.uniform_int(0, 3))];
        n.left = left;
        n.right = left + 1;
        grow(static_cast<std::size_t>(left), depth + 1, max_depth);
        grow(static_cast<std::size_t>(left + 1), depth + 1, max_depth);
    }

    pelm::Pcg64 rng_;
    PartitionTree::Parts parts_;
};

// The tree's predictions on every grid cell, cell (a, b, c) at a + 5 b + 25 c.
Eigen::VectorXd grid_predictions(const PartitionTree& tree) {
    const int m = static_cast<int>(kCellPoints.size());
    Eigen::MatrixXd X(m * m * m, kFeatures);
    for (int c = 0; c < m; ++c) {
        for (int b = 0; b < m; ++b) {
            for (int a = 0; a < m; ++a) {
                X.row(a + m * b + m * m * c) << kCellPoints[a], kCellPoints[b], kCellPoints[c];
            }
        }
    }
    return tree.predict(X);
}

// Whether the tree never moves against a column's direction along any grid
// line of that column.
bool grid_monotone(const PartitionTree& tree, const std::vector<std::int8_t>& directions) {
    const Eigen::VectorXd p = grid_predictions(tree);
    const int m = static_cast<int>(kCellPoints.size());
    const int stride[kFeatures] = {1, m, m * m};
    for (int f = 0; f < kFeatures; ++f) {
        if (directions[static_cast<std::size_t>(f)] == 0) continue;
        for (int cell = 0; cell < p.size(); ++cell) {
            if ((cell / stride[f]) % m == m - 1) continue;  // last along f
            const double step = p[cell + stride[f]] - p[cell];
            if (directions[static_cast<std::size_t>(f)] * step < 0.0) return false;
        }
    }
    return true;
}

const std::vector<std::vector<std::int8_t>> kDirectionSets = {{1, 0, 0}, {0, -1, 0}, {1, -1, 0}, {-1, 1, 1}};

TEST(MonotoneLeaves, ExactCheckAgreesWithTheGridAndThePassMakesEveryTreeMonotone) {
    int violated = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const PartitionTree tree = RandomTree(seed, 5).tree();
        const std::vector<double> values = tree.leaf_values();
        for (const auto& directions : kDirectionSets) {
            const bool before = grid_monotone(tree, directions);
            ASSERT_EQ(pelm::leaves_monotone(tree, values, directions), before) << "seed " << seed;
            violated += before ? 0 : 1;
            const std::vector<double> bounded = pelm::monotone_leaf_values(tree, values, directions);
            PartitionTree fixed = RandomTree(seed, 5).tree();
            fixed = std::move(fixed).with_leaf_values(bounded);
            EXPECT_TRUE(grid_monotone(fixed, directions)) << "seed " << seed;
            EXPECT_TRUE(pelm::leaves_monotone(fixed, bounded, directions)) << "seed " << seed;
            if (before) {
                EXPECT_EQ(bounded, values) << "seed " << seed;
            }
        }
    }
    EXPECT_GT(violated, 300);  // most random trees need the pass
}

// Leaf values that follow the lower end of a leaf's interval of column 0
// make a tree non-decreasing in column 0 whatever else it splits on (two
// leaves that points differing in column 0 alone reach have disjoint
// intervals of it), although subtrees' values cross freely.
TEST(MonotoneLeaves, MonotoneTreesKeepTheirValues) {
    const std::vector<std::int8_t> up = {1, 0, 0};
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const PartitionTree random = RandomTree(seed, 5).tree();
        const std::vector<TreeNode>& nodes = random.nodes();
        std::vector<double> lower_end(static_cast<std::size_t>(random.n_leaves()), -1.0);
        std::vector<double> low(nodes.size(), -1.0);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const TreeNode& n = nodes[i];
            if (n.is_leaf) {
                lower_end[static_cast<std::size_t>(n.leaf_id)] = low[i];
                continue;
            }
            low[static_cast<std::size_t>(n.left)] = low[i];
            low[static_cast<std::size_t>(n.right)] = n.feature == 0 ? std::max(low[i], n.threshold) : low[i];
        }
        PartitionTree tree = RandomTree(seed, 5).tree();
        tree = std::move(tree).with_leaf_values(lower_end);
        ASSERT_TRUE(grid_monotone(tree, up)) << "seed " << seed;
        std::vector<double> values = lower_end;
        pelm::make_monotone(tree, values, up);
        EXPECT_EQ(values, lower_end) << "seed " << seed;
    }
}

// Root split on column 0, both sides split on column 1: non-decreasing in
// column 0 for every value of column 1, yet the left side's largest value
// exceeds the right side's smallest, so no single bound between the sides
// would keep it.
PartitionTree crossing_tree(const std::vector<double>& values) {
    PartitionTree::Parts parts;
    parts.nodes.resize(7);
    auto split = [&](int i, int f, double t, int left) {
        parts.nodes[i].feature = f;
        parts.nodes[i].threshold = t;
        parts.nodes[i].left = left;
        parts.nodes[i].right = left + 1;
    };
    split(0, 0, 0.5, 1);
    split(1, 1, 0.5, 3);
    split(2, 1, 0.5, 5);
    for (int leaf = 0; leaf < 4; ++leaf) {
        parts.nodes[3 + leaf].is_leaf = true;
        parts.nodes[3 + leaf].leaf_id = leaf;
        parts.nodes[3 + leaf].value = values[static_cast<std::size_t>(leaf)];
    }
    parts.n_features = 2;
    parts.n_leaves = 4;
    parts.feature_importances = {0.5, 0.5};
    parts.covers = {4, 2, 2, 1, 1, 1, 1};
    return PartitionTree(std::move(parts));
}

TEST(MonotoneLeaves, CrossingSubtreesOfAMonotoneTreeStay) {
    const std::vector<double> additive = {0.0, 10.0, 1.0, 11.0};  // column 0 adds 1, column 1 adds 10
    EXPECT_EQ(pelm::monotone_leaf_values(crossing_tree(additive), additive, {1, 0}), additive);
    EXPECT_EQ(pelm::monotone_leaf_values(crossing_tree(additive), additive, {1, 1}), additive);
    // Falling in column 0 where column 1 is high: bounded at the mid point of
    // the sides' means (5 and 4.5), every leaf clamped to its side of it.
    const std::vector<double> falling = {0.0, 10.0, 1.0, 8.0};
    EXPECT_EQ(pelm::monotone_leaf_values(crossing_tree(falling), falling, {1, 0}),
              (std::vector<double>{0.0, 4.75, 4.75, 8.0}));
    // Opposite direction: the left side is floored at the mid point instead.
    EXPECT_EQ(pelm::monotone_leaf_values(crossing_tree(falling), falling, {-1, 0}),
              (std::vector<double>{4.75, 10.0, 1.0, 4.75}));
    // A column no split uses, or no direction at all, changes nothing.
    EXPECT_EQ(pelm::monotone_leaf_values(crossing_tree(falling), falling, {0, 0, 1}), falling);
    EXPECT_EQ(pelm::monotone_leaf_values(crossing_tree(falling), falling, {}), falling);
}

// Rows of x in 0..9 (one bin each), target falling in x: every split on x
// has the larger mean on its left.
struct FallingTarget {
    Eigen::MatrixXd X{Eigen::MatrixXd(40, 2)};
    Eigen::VectorXd y{Eigen::VectorXd(40)};
    pelm::BinCodes codes;
    std::vector<std::vector<double>> edges;

    FallingTarget() {
        pelm::Pcg64 rng(5);
        for (int i = 0; i < 40; ++i) {
            X(i, 0) = static_cast<double>(i % 10);
            X(i, 1) = rng.uniform();
            y[i] = -X(i, 0) + 0.1 * X(i, 1);
        }
        pelm::Binner binner;
        binner.fit(X, 16, pelm::BinRule::Distinct);
        codes = binner.transform(X);
        edges = binner.edges;
    }
};

TEST(MonotoneSplits, SplitsAgainstTheDirectionAreRefused) {
    const FallingTarget d;
    for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        pelm::TreeParams params;
        params.max_depth = 4;
        params.min_samples_leaf = 2;
        params.split_strategy = strategy;
        const PartitionTree free_tree = pelm::TreeGrower(params).grow(d.X, d.codes, {0, 1}, {}, d.y, d.edges).tree;
        params.monotone = {1, 0};
        const PartitionTree rising = pelm::TreeGrower(params).grow(d.X, d.codes, {0, 1}, {}, d.y, d.edges).tree;
        params.monotone = {-1, 0};
        const PartitionTree falling = pelm::TreeGrower(params).grow(d.X, d.codes, {0, 1}, {}, d.y, d.edges).tree;
        const auto splits_on_x = [](const PartitionTree& t) {
            return std::count_if(t.nodes().begin(), t.nodes().end(),
                                 [](const TreeNode& n) { return !n.is_leaf && n.feature == 0; });
        };
        EXPECT_GT(splits_on_x(free_tree), 0);
        EXPECT_EQ(splits_on_x(rising), 0) << "strategy " << strategy;
        EXPECT_GT(splits_on_x(falling), 0);
    }
}

TEST(MonotoneSplits, TheSidesAreComparedByTheirWeightedMeans) {
    // x = 0: targets 10 (weight 0.01) and 0; x = 1: targets 3 and 3. The
    // plain left mean (5) exceeds the right one, the weighted one (~0.1)
    // does not.
    Eigen::MatrixXd X(4, 1);
    X << 0.0, 0.0, 1.0, 1.0;
    const Eigen::VectorXd y = (Eigen::VectorXd(4) << 10.0, 0.0, 3.0, 3.0).finished();
    const std::vector<double> w = {0.01, 1.0, 1.0, 1.0};
    pelm::BinCodes codes(4, 1);
    codes << 0, 0, 1, 1;
    const std::vector<std::vector<double>> edges = {{0.0, 1.0}};
    const std::vector<std::int8_t> up = {1};
    pelm::SplitScratch scratch;
    for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        const auto search = [&](const double* weights, const std::int8_t* directions) {
            return pelm::continuous_split_search({0, 1, 2, 3}, codes, {0}, y, edges, 1, strategy, 7, scratch,
                                                 weights, pelm::SplitLimits{directions});
        };
        EXPECT_TRUE(search(nullptr, nullptr).found);
        EXPECT_FALSE(search(nullptr, up.data()).found);
        EXPECT_TRUE(search(w.data(), up.data()).found);
    }
    // The sign test of binary columns applies the same rule.
    EXPECT_TRUE(pelm::binary_split_search({0, 1, 2, 3}, X, {0}, y).found);
    EXPECT_FALSE(pelm::binary_split_search({0, 1, 2, 3}, X, {0}, y, nullptr, pelm::SplitLimits{up.data()}).found);
    EXPECT_TRUE(pelm::binary_split_search({0, 1, 2, 3}, X, {0}, y, w.data(), pelm::SplitLimits{up.data()}).found);
}

TEST(MonotoneSplits, FreeDirectionsGiveTheUnconstrainedSearch) {
    const FallingTarget d;
    std::vector<std::int32_t> rows(40);
    for (int i = 0; i < 40; ++i) rows[static_cast<std::size_t>(i)] = i;
    const std::vector<std::int8_t> free_columns = {0, 0};
    pelm::SplitScratch scratch;
    for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        for (std::uint64_t seed = 1; seed < 30; ++seed) {
            const pelm::SplitCandidate a =
                pelm::continuous_split_search(rows, d.codes, {0, 1}, d.y, d.edges, 2, strategy, seed, scratch);
            const pelm::SplitCandidate b = pelm::continuous_split_search(
                rows, d.codes, {0, 1}, d.y, d.edges, 2, strategy, seed, scratch, nullptr,
                pelm::SplitLimits{free_columns.data()});
            EXPECT_EQ(a.feature, b.feature);
            EXPECT_EQ(a.bin, b.bin);
            EXPECT_EQ(a.gain, b.gain);
        }
    }
}

TEST(MonotoneSplits, DirectionsMustMatchTheColumns) {
    const FallingTarget d;
    pelm::TreeParams params;
    for (const std::vector<std::int8_t>& bad : {std::vector<std::int8_t>{1}, std::vector<std::int8_t>{0, 2}}) {
        params.monotone = bad;
        EXPECT_THROW(pelm::TreeGrower(params).grow(d.X, d.codes, {0, 1}, {}, d.y, d.edges), std::invalid_argument);
    }
}

}  // namespace
