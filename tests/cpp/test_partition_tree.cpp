/*
 * Checks how single regression trees are grown and used: the choice of splits, the routing of
 * rows, limits, weights, covers, replaced leaf values and rejected input. Most tests bin a matrix
 * into a Fixture, grow a tree from it and compare the nodes and leaf_of_row with hand values, with
 * search_node on the same rows or with the tree's own apply. Splits are counted on bin codes but
 * rows are routed by raw values, so codes, edges and feature list must describe the same columns
 * in the same order. The last test holds the batched grower against grow_reference, node by node,
 * while changing the engine-wide thread count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "pelm/binner.h"
#include "pelm/lcg64.h"
#include "pelm/parallel.h"
#include "pelm/partition_tree.h"
#include "pelm/pcg64.h"
#include "pelm/split_search.h"
#include "pelm/tree_grower.h"

namespace {

using pelm::GrownTree;
using pelm::PartitionTree;
using pelm::TreeGrower;
using pelm::TreeParams;

// A tree input: X, its Binner codes and edges for every column, all columns
// continuous. The tree grows by those edges, as its owners' trees do, so its
// thresholds describe the codes it counted.
struct Fixture {
    Eigen::MatrixXd X;
    pelm::BinCodes codes;
    // Entry k names the column of X that code column k and edges[k] describe. binned fills it with
    // 0, 1, 2 and so on; a test that reorders one of the three must reorder the others too.
    std::vector<std::int32_t> features;
    std::vector<std::vector<double>> edges;
};

Fixture binned(const Eigen::MatrixXd& X, int bins) {
    pelm::Binner b;
    b.fit(X, bins);
    Fixture f{X, b.transform(X), {}, b.edges};
    for (Eigen::Index j = 0; j < X.cols(); ++j) f.features.push_back(static_cast<std::int32_t>(j));
    return f;
}

// The numbers run leaf cap, leaf minimum, depth cap, bins: tree_params(2, 1, 1, 3) allows a single
// split into two leaves of at least one row, over three bins.
TreeParams tree_params(int max_leaves, int min_leaf, int depth, int bins,
                       pelm::SplitStrategy strategy = pelm::BestSplit, int seed = 42) {
    TreeParams c;
    c.max_leaves = max_leaves;
    c.min_samples_leaf = min_leaf;
    c.max_depth = depth;
    c.n_bins = bins;
    c.split_strategy = strategy;
    c.random_state = seed;
    return c;
}

// A null w grows the unweighted tree. Columns listed in binary are split on their raw values at 0
// and need no codes or edges.
GrownTree grow(const Fixture& f, const Eigen::VectorXd& y, const TreeParams& params,
               const Eigen::VectorXd* w = nullptr, const std::vector<std::int32_t>& binary = {}) {
    return TreeGrower(params).grow(f.X, f.codes, f.features, binary, y, f.edges, w);
}

// The single-node continuous search the grower's batches must agree with.
pelm::SplitCandidate search_node(const std::vector<std::int32_t>& rows, const Fixture& f, const Eigen::VectorXd& y,
                                 int min_leaf, pelm::SplitStrategy strategy, std::uint64_t seed) {
    pelm::SplitScratch scratch;
    return pelm::continuous_split_search(rows, f.codes, f.features, y, f.edges, min_leaf, strategy, seed, scratch);
}

std::vector<std::int32_t> all_rows(int n) {
    std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = i;
    return rows;
}

// Draws column by column from one seeded generator, so a seed gives the same matrix on every call
// and, for equal n, a wider matrix starts with the same columns.
Eigen::MatrixXd random_matrix(int n, int d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = rng.uniform();
    return X;
}

// The largest double under v. Routing sends x <= threshold left, while the codes count a value
// equal to an edge on the right; a threshold just below the edge makes the two agree.
double below(double v) { return std::nextafter(v, -std::numeric_limits<double>::infinity()); }

TEST(PartitionTree, AutoTuneParams) {
    using P = std::pair<std::int32_t, std::int32_t>;
    // The second number of the pair is the leaf minimum. It does not move with the row count, 133
    // for both 100 and 10000 rows, while the first goes from 30 to 112; the flag changes both.
    EXPECT_EQ(pelm::auto_tune_tree_params(10000, 5, true), P(112, 133));
    EXPECT_EQ(pelm::auto_tune_tree_params(100, 5, true), P(30, 133));
    EXPECT_EQ(pelm::auto_tune_tree_params(10000, 5, false), P(150, 100));
    EXPECT_EQ(pelm::auto_tune_tree_params(1000000, 1, true), P(1500, 26));
    // 80 x 0 is not above 17: the leaf minimum falls back to 5.
    EXPECT_EQ(pelm::auto_tune_tree_params(1000, 0, true), P(300, 5));
}

TEST(PartitionTree, SplitSendsLeftExactlyTheRowsItCounted) {
    // Column 1..10 in 3 bins: edges 1, 4, 7, 10, codes {1,2,3} 0, {4,5,6} 1,
    // {7..10} 2. The step sits between 3 and 4, so candidate 0 wins, and the
    // row equal to the edge 4 (counted right) must also be routed right.
    Eigen::MatrixXd X(10, 1);
    X << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10;
    Eigen::VectorXd y(10);
    y << 0, 0, 0, 10, 10, 10, 10, 10, 10, 10;
    const Fixture f = binned(X, 3);
    // Guards the premise of the test: row 3 holds the value 4, which equals an edge and must carry
    // the code of the bin to its right.
    ASSERT_EQ(f.codes(3, 0), 1);
    for (const auto strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        const GrownTree g = grow(f, y, tree_params(2, 1, 1, 3, strategy, 1));
        const PartitionTree& t = g.tree;
        ASSERT_EQ(t.nodes().size(), 3u);
        // The root is depth 0 and node 0, so its seed is just the sign-extended random_state, here
        // 1. Searching the same rows with that seed repeats the grower's own choice.
        const pelm::SplitCandidate counted = search_node(all_rows(10), f, y, 1, strategy, pelm::sign_extend(1));
        // Whatever bin the strategy picks, its threshold is just below edge bin + 1.
        EXPECT_EQ(t.nodes()[0].threshold, below(f.edges[0][static_cast<std::size_t>(counted.bin) + 1]));
        for (int i = 0; i < 10; ++i) {
            // Leaf ids follow the order in which nodes become leaves, so the left child is leaf 0
            // and the right child leaf 1.
            EXPECT_EQ(g.leaf_of_row[i], f.codes(i, 0) <= counted.bin ? 0 : 1) << "row " << i;
        }
        // leaf_of_row comes from growing and apply from routing raw values through the finished
        // tree; a threshold on the wrong side of a row would part them.
        EXPECT_EQ(t.apply(X), g.leaf_of_row);
    }
    // The exhaustive search takes the step: leaves are exactly 0 and 10.
    const GrownTree g = grow(f, y, tree_params(2, 1, 1, 3));
    const PartitionTree& t = g.tree;
    EXPECT_EQ(t.nodes()[0].threshold, below(4.0));
    EXPECT_EQ(g.leaf_of_row, (Eigen::VectorXi(10) << 0, 0, 0, 1, 1, 1, 1, 1, 1, 1).finished());
    EXPECT_EQ(t.nodes()[1].value, 0.0);
    EXPECT_EQ(t.nodes()[2].value, 10.0);
    // Importances are normalised to sum to 1, so the one feature that splits gets it all.
    EXPECT_EQ(t.feature_importances(), std::vector<double>{1.0});
    // A value equal to the threshold goes left; the edge itself goes right.
    Eigen::MatrixXd probe(3, 1);
    probe << 3.999, below(4.0), 4.0;
    EXPECT_EQ(t.apply(probe), (Eigen::VectorXi(3) << 0, 0, 1).finished());
}

TEST(PartitionTree, TwoValuedColumnsSplitAtTheirMidpointAndConstantsNever) {
    // Column 0 is 0/1 and carries the whole signal; column 1 is constant;
    // column 2 is a weak continuous distraction.
    const int n = 40;
    Eigen::MatrixXd X(n, 3);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        // Ones fall on the multiples of 3, 14 of the 40 rows. They add 5 to y, against a drift of
        // at most 0.39 from column 2, so column 0 wins even when the cut is drawn at random: it
        // has only one to offer.
        X(i, 0) = (i * 7) % 3 == 0 ? 1.0 : 0.0;
        X(i, 1) = 2.5;
        X(i, 2) = i;
        y[i] = 5.0 * X(i, 0) + 0.01 * i;
    }
    const Fixture f = binned(X, 8);
    for (const auto strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        const GrownTree g = grow(f, y, tree_params(2, 1, 1, 8, strategy));
        EXPECT_EQ(g.tree.nodes()[0].feature, 0);
        // The column went in through the codes, so it counts as continuous and is cut at its
        // midpoint 0.5. A column listed as binary would be cut at 0 instead.
        EXPECT_FALSE(g.tree.nodes()[0].is_binary);
        EXPECT_EQ(g.tree.nodes()[0].threshold, 0.5);
        for (int i = 0; i < n; ++i) EXPECT_EQ(g.leaf_of_row[i], X(i, 0) == 1.0 ? 1 : 0);
        EXPECT_EQ(g.tree.feature_importances()[1], 0.0);
    }
    // Only the constant column: nothing to split.
    EXPECT_EQ(grow(binned(X.middleCols(1, 1), 8), y, tree_params(4, 1, 2, 8)).tree.nodes().size(), 1u);
    // A node holding one value of a two-valued column offers no split on it,
    // even without a leaf minimum.
    const Fixture b = binned(X.leftCols(1), 8);
    std::vector<std::int32_t> ones;
    for (int i = 0; i < n; ++i)
        if (X(i, 0) == 1.0) ones.push_back(i);
    EXPECT_FALSE(search_node(ones, b, y, 0, pelm::BestSplit, 1).found);
}

TEST(PartitionTree, EmptyNodesSplitWithoutLeafMinimumAndHugeFullTreesAreRefused) {
    Eigen::MatrixXd X(4, 1);
    X << 1, 2, 3, 4;
    const Eigen::VectorXd y = X.col(0);
    const Fixture f = binned(X, 4);
    // Every node splits down to depth 4, empty ones included.
    EXPECT_EQ(grow(f, y, tree_params(1 << 20, 0, 4, 4)).tree.n_leaves(), 16);
    // A full tree of depth 17 would have 2^17 = 131072 leaves, below the cap of 1048576, and with
    // no leaf minimum four rows do not stop it.
    EXPECT_THROW(grow(f, y, tree_params(1 << 20, 0, 17, 4)), std::invalid_argument);
    // A negative minimum bounds the tree no better than 0 does, so it is refused as well.
    EXPECT_THROW(grow(f, y, tree_params(1 << 20, -3, 20, 4)), std::invalid_argument);
    // A leaf minimum of 1 bounds the tree by its rows: deep is fine.
    EXPECT_NO_THROW(grow(f, y, tree_params(1 << 20, 1, 25, 4)));
    // The leaf cap also bounds it.
    EXPECT_NO_THROW(grow(f, y, tree_params(64, 0, 25, 4)));
}

TEST(PartitionTree, RootOnlyTrees) {
    const Eigen::MatrixXd X = random_matrix(20, 2, 1);
    Eigen::VectorXd y = X.col(0) * 3.0;
    const Fixture f = binned(X, 8);
    // The mean is summed in row order because the root's value is compared exactly below; another
    // order could change the last bit.
    double mean = 0.0;
    for (int i = 0; i < 20; ++i) mean += y[i];
    mean /= 20.0;
    // Leaf cap 1; too few rows for two leaves; depth 0.
    for (const TreeParams& c : {tree_params(1, 1, 5, 8), tree_params(50, 11, 5, 8), tree_params(50, 1, 0, 8)}) {
        const GrownTree g = grow(f, y, c);
        const PartitionTree& t = g.tree;
        ASSERT_EQ(t.nodes().size(), 1u);
        EXPECT_TRUE(t.nodes()[0].is_leaf);
        EXPECT_EQ(t.nodes()[0].leaf_id, 0);
        EXPECT_EQ(t.nodes()[0].value, mean);
        EXPECT_EQ(g.leaf_of_row, Eigen::VectorXi::Zero(20));
        EXPECT_EQ(t.apply(X), Eigen::VectorXi::Zero(20));
        // There is one entry per column of X even when nothing was split, and no division by the
        // zero total gain.
        EXPECT_EQ(t.feature_importances(), (std::vector<double>{0.0, 0.0}));
        EXPECT_EQ(t.covers(), std::vector<double>{20.0});
    }
}

TEST(PartitionTree, LimitsOnLeavesAndDepth) {
    const Eigen::MatrixXd X = random_matrix(400, 3, 2);
    const Eigen::VectorXd y = (X.col(0).array() * 7.0).sin() + X.col(1).array();
    const Fixture f = binned(X, 32);
    // The expected maximum is the smaller of the leaf cap and 2^depth: depth 1 gives 2 under a cap
    // of 50, depth 3 gives 8 under a cap of 30, and a cap of 5 wins over depth 10.
    for (const auto& [max_leaves, depth, expect_max] :
         {std::tuple{50, 1, 2}, std::tuple{5, 10, 5}, std::tuple{4, 2, 4}, std::tuple{30, 3, 8}}) {
        const GrownTree g = grow(f, y, tree_params(max_leaves, 5, depth, 32));
        const PartitionTree& t = g.tree;
        EXPECT_LE(t.n_leaves(), expect_max);
        EXPECT_GE(t.n_leaves(), 2);
        // Leaf ids are dense from 0, which is what lets with_leaf_values take a plain vector
        // indexed by leaf id.
        EXPECT_EQ(g.leaf_of_row.maxCoeff(), t.n_leaves() - 1);
        EXPECT_EQ(g.leaf_of_row.minCoeff(), 0);
        EXPECT_EQ(t.apply(X), g.leaf_of_row);
        // Children come as pairs.
        for (const pelm::TreeNode& node : t.nodes()) {
            // Both children are appended when their parent splits, so the right one always sits
            // directly after the left.
            if (!node.is_leaf) { EXPECT_EQ(node.right, node.left + 1); }
        }
        double total = 0.0;
        for (double v : t.feature_importances()) total += v;
        EXPECT_NEAR(total, 1.0, 1e-12);
    }
}

TEST(PartitionTree, ConstantTargetStillSplits) {
    const Eigen::MatrixXd X = random_matrix(64, 2, 3);
    // With equal targets no cut gains anything, yet a cut with gain 0 still counts as found.
    // Growth therefore stops only at the leaf cap and depth, both reached at four leaves.
    const Eigen::VectorXd y = Eigen::VectorXd::Constant(64, 2.5);
    const PartitionTree t = grow(binned(X, 8), y, tree_params(4, 2, 2, 8)).tree;
    EXPECT_EQ(t.n_leaves(), 4);
    // Zero total gain: importances are left unnormalised zeros.
    EXPECT_EQ(t.feature_importances(), (std::vector<double>{0.0, 0.0}));
}

TEST(PartitionTree, ExhaustiveTiesGoToTheEarlierFeatureAndContinuousBeatsBinary) {
    Eigen::MatrixXd X(8, 3);
    for (int i = 0; i < 8; ++i) {
        X(i, 0) = i;
        X(i, 1) = i;                 // same gains as column 0
        X(i, 2) = i < 4 ? -1.0 : 1.0;  // binary column, same split again
    }
    Eigen::VectorXd y(8);
    // The step lies between rows 3 and 4, where all three columns can cut, with the same gain:
    // 4^2/4 + 20^2/4 - 24^2/8 = 32. Only the tie rule decides.
    y << 1, 1, 1, 1, 5, 5, 5, 5;
    pelm::Binner b;
    // Just the two continuous columns are binned; the binary one is read straight from X during
    // the search.
    b.fit(X.leftCols(2), 8);
    const pelm::BinCodes codes = b.transform(X.leftCols(2));
    const TreeGrower grower(tree_params(2, 1, 1, 8));
    const PartitionTree t = grower.grow(X, codes, {0, 1}, {2}, y, b.edges).tree;
    EXPECT_EQ(t.nodes()[0].feature, 0);
    EXPECT_FALSE(t.nodes()[0].is_binary);
    // Listed second, column 1 wins.
    pelm::BinCodes swapped(8, 2);
    // Code columns, feature list and edge lists are swapped together, since they are matched by
    // position. The winner is then reported by its column in X, so 1 and not position 0.
    swapped.col(0) = codes.col(1);
    swapped.col(1) = codes.col(0);
    const PartitionTree t2 = grower.grow(X, swapped, {1, 0}, {2}, y, {b.edges[1], b.edges[0]}).tree;
    EXPECT_EQ(t2.nodes()[0].feature, 1);
    // Only the binary feature: it splits at 0 with no leaf minimum of its own.
    const PartitionTree t3 = grower.grow(X, pelm::BinCodes(8, 0), {}, {2}, y, {}).tree;
    // The code matrix has rows but no columns here, and the node still names the column of X,
    // since binary features are not numbered through the codes.
    EXPECT_EQ(t3.nodes()[0].feature, 2);
    EXPECT_TRUE(t3.nodes()[0].is_binary);
    EXPECT_EQ(t3.nodes()[0].threshold, 0.0);
    EXPECT_EQ(t3.n_leaves(), 2);
    EXPECT_EQ(t3.binary_features(), std::vector<std::int32_t>{2});
}

TEST(PartitionTree, BinarySearchGainAndEmptySide) {
    Eigen::MatrixXd X(4, 2);
    X << -1, 1, -1, 1, 1, 1, 1, 1;
    Eigen::VectorXd y(4);
    y << 0, 0, 2, 2;
    // The useless column 1 is listed first, so column 0 has to win by its gain and not by its
    // place.
    const pelm::SplitCandidate c = pelm::binary_split_search({0, 1, 2, 3}, X, {1, 0}, y);
    ASSERT_TRUE(c.found);
    EXPECT_EQ(c.feature, 0);
    // The sides sum to 0 and 4 over two rows each: 0^2/2 + 4^2/2 - 4^2/4 = 4.
    EXPECT_EQ(c.gain, 4.0);
    // Every row on one side: found, gain 0.
    const pelm::SplitCandidate empty_side = pelm::binary_split_search({0, 1, 2, 3}, X, {1}, y);
    EXPECT_TRUE(empty_side.found);
    EXPECT_EQ(empty_side.gain, 0.0);
    // With no feature to try the result is not found, which a caller must keep apart from a found
    // split of gain 0.
    EXPECT_FALSE(pelm::binary_split_search({0, 1}, X, {}, y).found);
}

TEST(PartitionTree, RandomStrategyFollowsTheNodeSeed) {
    const Eigen::MatrixXd X = random_matrix(300, 1, 4);
    const Eigen::VectorXd y = X.col(0).array().square();
    const Fixture f = binned(X, 32);
    // The negative state checks that the int is sign-extended to 64 bits before it is mixed into
    // the node seed.
    for (const int rs : {42, 7, -3}) {
        const PartitionTree t = grow(f, y, tree_params(4, 10, 2, 32, pelm::RandomPerFeature, rs)).tree;
        // Root seed is random_state (depth 0, node 0); one feature: the pick is
        // the first draw modulo the number of valid bins.
        const pelm::SplitCandidate root =
            search_node(all_rows(300), f, y, 10, pelm::RandomPerFeature, pelm::sign_extend(rs));
        EXPECT_EQ(t.nodes()[0].threshold, root.threshold);
        std::int64_t valid = 0;
        std::vector<std::int64_t> counts(33, 0);
        for (int i = 0; i < 300; ++i) ++counts[f.codes(i, 0)];
        std::int64_t left = 0;
        std::int32_t first_valid = -1;
        // The last bin is left out, since cutting after it would leave no row on the right. With
        // 33 edges the candidates are bins 0 to 30.
        for (std::size_t i = 0; i + 2 < f.edges[0].size(); ++i) {
            left += counts[i];
            // The left count only grows and the right count only shrinks, so the bins that pass
            // form one unbroken stretch. That is why first_valid plus an offset below valid names
            // a valid bin.
            if (left >= 10 && 300 - left >= 10) {
                if (first_valid < 0) first_valid = static_cast<std::int32_t>(i);
                ++valid;
            }
        }
        // The generator is seeded with the node seed made odd: 42 becomes 43, while 7 stays 7.
        pelm::Lcg64 rng(pelm::sign_extend(rs) | 1ULL);
        EXPECT_EQ(root.bin, first_valid + static_cast<std::int32_t>(rng.next() % static_cast<std::uint64_t>(valid)));
        // Node 1 at depth 1 uses (1 * 40503) ^ rs ^ (1 * 2654435761).
        std::vector<std::int32_t> left_rows;
        // Uses the tree's own routing test and keeps the rows in ascending order, so node 1 is
        // searched on the rows it received.
        for (int i = 0; i < 300; ++i)
            if (t.nodes()[0].threshold >= X(i, 0)) left_rows.push_back(i);
        const std::uint64_t seed1 = 40503ULL ^ pelm::sign_extend(rs) ^ 2654435761ULL;
        const pelm::SplitCandidate node1 = search_node(left_rows, f, y, 10, pelm::RandomPerFeature, seed1);
        // Node 1 may have stayed a leaf, and then it has no threshold to compare.
        if (!t.nodes()[1].is_leaf) { EXPECT_EQ(t.nodes()[1].threshold, node1.threshold); }
    }
}

TEST(PartitionTree, RandomStrategyIsReproducibleAndSeedSensitive) {
    const Eigen::MatrixXd X = random_matrix(500, 4, 5);
    const Eigen::VectorXd y = X.col(0) + 2.0 * X.col(1) - X.col(2).array().square().matrix();
    const Fixture f = binned(X, 32);
    auto predictions = [&](int seed) {
        return grow(f, y, tree_params(16, 5, 3, 32, pelm::RandomPerFeature, seed)).tree.predict(X);
    };
    EXPECT_EQ(predictions(11), predictions(11));
    bool any_difference = false;
    // Two seeds may happen to draw the same cuts, so one difference among seeds 12 to 15 is
    // enough, and the loop stops at the first.
    for (int seed = 12; seed < 16 && !any_difference; ++seed) any_difference = predictions(seed) != predictions(11);
    EXPECT_TRUE(any_difference);
}

TEST(PartitionTree, ThresholdsAreTheGivenEdgesWhichTheTreeCopiesOrShares) {
    Eigen::MatrixXd X(6, 1);
    X << 1, 1, 1, 1, 2, 3;
    const Eigen::VectorXd y = (Eigen::VectorXd(6) << 0, 0, 0, 0, 1, 1).finished();
    // Edges of the owner's choosing: the split's threshold is the edge that
    // bounds the counted codes, whatever the values.
    const std::vector<std::vector<double>> edges{{0.0, 1.5, 10.0}};
    pelm::BinCodes codes(6, 1);
    // The codes are written by hand to fit those edges: 1 lies between 0 and 1.5, while 2 and 3
    // lie between 1.5 and 10.
    codes << 0, 0, 0, 0, 1, 1;
    const TreeParams params = tree_params(2, 1, 1, 16);
    const PartitionTree shared = TreeGrower(params).grow(X, codes, {0}, {}, y, edges).tree;
    EXPECT_EQ(shared.nodes()[0].threshold, below(1.5));
    // By default the tree keeps no edges of its own, while edges_ready below is still true. An
    // empty list therefore does not mean that the tree lacks edges.
    EXPECT_TRUE(shared.binning().edges.empty());
    EXPECT_EQ(shared.binning().features, std::vector<std::int32_t>{0});
    // This is the count from the parameters, not the two bins that the given edges form.
    EXPECT_EQ(shared.binning().n_bins, 16);
    EXPECT_TRUE(shared.binning().edges_ready);
    const PartitionTree copied = TreeGrower(params, pelm::TreeEdges::Copy).grow(X, codes, {0}, {}, y, edges).tree;
    EXPECT_EQ(copied.binning().edges, edges);
    EXPECT_EQ(copied.nodes()[0].threshold, below(1.5));
}

TEST(PartitionTree, UnitWeightsGiveTheUnweightedTree) {
    const Eigen::MatrixXd X = random_matrix(500, 4, 21);
    const Eigen::VectorXd y = (X.col(0).array() * 6.0).sin() + X.col(1).array() * X.col(2).array();
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(500);
    const Fixture f = binned(X, 32);
    for (const auto strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        const TreeParams c = tree_params(16, 5, 4, 32, strategy, 9);
        // Column 3 is listed as binary on top of its place among the continuous ones, so the
        // binary search runs in both trees too.
        const GrownTree plain = grow(f, y, c, nullptr, {3});
        const GrownTree unit = grow(f, y, c, &ones, {3});
        EXPECT_EQ(plain.leaf_of_row, unit.leaf_of_row);
        ASSERT_EQ(plain.tree.nodes().size(), unit.tree.nodes().size());
        for (std::size_t k = 0; k < plain.tree.nodes().size(); ++k) {
            EXPECT_EQ(plain.tree.nodes()[k].feature, unit.tree.nodes()[k].feature);
            // Exact equality is fair: multiplying by 1.0 changes no bit, and a sum of ones is
            // exactly the row count. The weighted path must still add in the same order as the
            // plain one.
            EXPECT_EQ(plain.tree.nodes()[k].threshold, unit.tree.nodes()[k].threshold);
            EXPECT_EQ(plain.tree.nodes()[k].value, unit.tree.nodes()[k].value);
        }
        EXPECT_EQ(plain.tree.feature_importances(), unit.tree.feature_importances());
        // Unit weights sum to the row counts.
        EXPECT_EQ(plain.tree.covers(), unit.tree.covers());
    }
}

TEST(PartitionTree, WeightsActLikeRepeatedRowsAndZeroWeightRowsAreIgnored) {
    // Column 1..8 (7 bins: 7 and 8 share the last). Weights 3 on the first four
    // rows act as three copies of them; weight 0 removes the last row's
    // outlier from its leaf's value.
    Eigen::MatrixXd X(8, 1);
    X << 1, 2, 3, 4, 5, 6, 7, 8;
    Eigen::VectorXd y(8);
    y << 1, 2, 1, 2, 10, 11, 10, 1000;
    Eigen::VectorXd w(8);
    w << 3, 3, 3, 3, 1, 1, 1, 0;
    const Fixture f = binned(X, 8);
    const GrownTree g = grow(f, y, tree_params(2, 1, 1, 8), &w);
    // The row of weight 0 is still routed and gets a leaf; only its share in sums and covers
    // vanishes.
    EXPECT_EQ(g.leaf_of_row, (Eigen::VectorXi(8) << 0, 0, 0, 0, 1, 1, 1, 1).finished());
    // The weighted sum is 3 x (1 + 2 + 1 + 2) = 18 over a weight of 12. On the right 10 + 11 + 10
    // = 31 over 3, without the 1000.
    EXPECT_EQ(g.tree.nodes()[1].value, 18.0 / 12.0);
    EXPECT_EQ(g.tree.nodes()[2].value, 31.0 / 3.0);
    // Covers are weight sums: the zero-weight row adds nothing.
    EXPECT_EQ(g.tree.covers(), (std::vector<double>{15.0, 12.0, 3.0}));
    // Unweighted, the bin {7, 8} holding the outlier is split off instead.
    EXPECT_EQ(search_node(all_rows(8), f, y, 1, pelm::BestSplit, 1).bin, 5);
    // A side whose rows all have weight 0 is empty for the gain.
    EXPECT_EQ(pelm::weighted_split_gain(5.0, 9.0, 2.0, 2, 5.0, 9.0, 2.0, 2), 0.0);
    EXPECT_EQ(pelm::weighted_split_gain(5.0, 9.0, 2.0, 2, 0.0, 0.0, 0.0, 0), 0.0);
    // A leaf of zero weight has value 0 and cover 0.
    Eigen::VectorXd zero_right = w;
    // With eight rows and a minimum of 4, the only cut allowed falls after the fourth row. The
    // minimum counts rows and not weight, so the right leaf is made although its four rows weigh
    // nothing, and its value must not become 0 / 0.
    zero_right.tail(4).setZero();
    const PartitionTree z = grow(f, y, tree_params(2, 4, 1, 8), &zero_right).tree;
    ASSERT_EQ(z.nodes().size(), 3u);
    EXPECT_EQ(z.nodes()[2].value, 0.0);
    EXPECT_EQ(z.covers()[2], 0.0);
    // Weights must match the rows one to one; three for eight rows are refused, not padded.
    const Eigen::VectorXd short_w = w.head(3);
    EXPECT_THROW(grow(f, y, tree_params(2, 1, 1, 8), &short_w), std::invalid_argument);
}

TEST(PartitionTree, CoversCountTheRowsThatReachEachNode) {
    // Covers of every node against a count of the rows the fitted tree routes
    // through it: the root holds all rows (or all weight), every branch the
    // sum of its children, every leaf its rows.
    const int n = 3000;
    const Eigen::MatrixXd X = random_matrix(n, 3, 8);
    const Eigen::VectorXd y = (X.col(0).array() * 5.0).sin() + X.col(2).array();
    const Fixture f = binned(X, 16);
    pelm::Pcg64 rng(5);
    Eigen::VectorXd w(n);
    // Every seventh row weighs nothing, so the weighted pass also covers rows that are routed but
    // not counted.
    for (int i = 0; i < n; ++i) w[i] = i % 7 == 0 ? 0.0 : rng.uniform(0.5, 2.0);
    // Both pointers are given the same const type so that the braced list in the loop has a single
    // element type; a bare nullptr beside &w would not compile.
    const Eigen::VectorXd* unit = nullptr;
    const Eigen::VectorXd* weighted = &w;
    for (const Eigen::VectorXd* weights : {unit, weighted}) {
        const PartitionTree t = grow(f, y, tree_params(20, 10, 6, 16), weights).tree;
        const std::vector<pelm::TreeNode>& nodes = t.nodes();
        ASSERT_EQ(t.covers().size(), nodes.size());
        std::vector<double> expected(nodes.size(), 0.0);
        for (int i = 0; i < n; ++i) {
            const double row_weight = weights == nullptr ? 1.0 : w[i];
            std::int32_t k = 0;
            expected[0] += row_weight;
            while (!nodes[static_cast<std::size_t>(k)].is_leaf) {
                const pelm::TreeNode& node = nodes[static_cast<std::size_t>(k)];
                // Walks the row down by the routing rule and credits its weight to each node it
                // enters. The root was credited before the loop.
                k = node.threshold >= X(i, node.feature) ? node.left : node.right;
                expected[static_cast<std::size_t>(k)] += row_weight;
            }
        }
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            // The sums here run in row order and the tree's from the leaves up, so weighted totals
            // may differ by rounding. The allowance is 1e-9 x 3000 = 3e-6.
            EXPECT_NEAR(t.covers()[k], expected[k], 1e-9 * n) << "node " << k;
            if (!nodes[k].is_leaf) {
                // Exactly the children's sum: covers are summed bottom-up.
                EXPECT_EQ(t.covers()[k], t.covers()[static_cast<std::size_t>(nodes[k].left)] +
                                             t.covers()[static_cast<std::size_t>(nodes[k].right)]);
            }
        }
        if (weights == nullptr) { EXPECT_EQ(t.covers()[0], static_cast<double>(n)); }
    }
}

TEST(PartitionTree, NewLeafValuesKeepEverythingElse) {
    const Eigen::MatrixXd X = random_matrix(200, 2, 9);
    const Eigen::VectorXd y = X.col(0) - X.col(1);
    const PartitionTree grown = grow(binned(X, 8), y, tree_params(6, 5, 3, 8)).tree;
    std::vector<double> values(static_cast<std::size_t>(grown.n_leaves()));
    for (std::size_t l = 0; l < values.size(); ++l) values[l] = 100.0 + static_cast<double>(l);
    // Works on a copy, so grown keeps its fitted values for the comparisons below.
    const PartitionTree newton = PartitionTree(grown).with_leaf_values(values);
    EXPECT_EQ(newton.leaf_values(), values);
    EXPECT_EQ(newton.apply(X), grown.apply(X));
    const Eigen::VectorXi leaves = grown.apply(X);
    const Eigen::VectorXd predicted = newton.predict(X);
    // Values are looked up by leaf id, so entry l of the vector must belong to leaf l and not to
    // the l-th node.
    for (Eigen::Index i = 0; i < X.rows(); ++i) EXPECT_EQ(predicted[i], values[static_cast<std::size_t>(leaves[i])]);
    EXPECT_EQ(newton.covers(), grown.covers());
    EXPECT_EQ(newton.feature_importances(), grown.feature_importances());
    // One value too few for the leaves must be refused, since some leaf would have nothing to
    // predict.
    values.pop_back();
    EXPECT_THROW(PartitionTree(grown).with_leaf_values(values), std::invalid_argument);
}

TEST(PartitionTree, ErrorsAndBadInput) {
    // Using a tree before it is fitted is a runtime_error, while wrong shapes and indices further
    // down are invalid_argument.
    const PartitionTree t;
    EXPECT_FALSE(t.fitted());
    EXPECT_THROW(t.predict(Eigen::MatrixXd(2, 1)), std::runtime_error);
    EXPECT_THROW(t.apply(Eigen::MatrixXd(2, 1)), std::runtime_error);
    Eigen::VectorXd out;
    EXPECT_THROW(t.predict_into(Eigen::MatrixXd(2, 1), out), std::runtime_error);
    // Assembled trees need nodes, and covers one per node.
    EXPECT_THROW(PartitionTree(PartitionTree::Parts{}), std::invalid_argument);
    PartitionTree::Parts two_covers;
    two_covers.nodes.resize(1);
    two_covers.covers = {1.0, 2.0};
    EXPECT_THROW(PartitionTree(std::move(two_covers)), std::invalid_argument);

    const Eigen::MatrixXd X = random_matrix(10, 2, 6);
    const Eigen::VectorXd y = X.col(0);
    const Fixture f = binned(X, 4);
    const TreeGrower grower(tree_params(4, 1, 2, 4));
    // Each of these calls breaks one thing: nine targets for ten rows, one code column for two
    // features, column 5 of two, a negative binary column, and one edge list for two features.
    EXPECT_THROW(grower.grow(X, f.codes, f.features, {}, Eigen::VectorXd(9), f.edges), std::invalid_argument);
    EXPECT_THROW(grower.grow(X, pelm::BinCodes(10, 1), f.features, {}, y, f.edges), std::invalid_argument);
    EXPECT_THROW(grower.grow(X, f.codes, {0, 5}, {}, y, f.edges), std::invalid_argument);
    EXPECT_THROW(grower.grow(X, pelm::BinCodes(10, 0), {}, {-1}, y, {}), std::invalid_argument);
    EXPECT_THROW(grower.grow(X, f.codes, f.features, {}, y, {f.edges[0]}), std::invalid_argument);
    // The same grower still grows a tree after the refused calls.
    const PartitionTree fitted = grower.grow(X, f.codes, f.features, {}, y, f.edges).tree;
    // The tree was fitted on two columns, so three are refused rather than the extra one ignored.
    EXPECT_THROW(fitted.predict(Eigen::MatrixXd(3, 3)), std::invalid_argument);
    // predict_into resizes its output.
    fitted.predict_into(X, out);
    EXPECT_EQ(out.size(), 10);
    EXPECT_EQ(out, fitted.predict(X));
}

}  // namespace

namespace {

// The growth rules one node at a time, as plainly as they can be written:
// breadth-first, each node searched alone when its turn comes, its rows split
// with std::stable_partition. The grower searches and partitions whole
// batches of waiting nodes ahead of their turn, on the engine's threads.
struct ReferenceTree {
    std::vector<pelm::TreeNode> nodes;
    Eigen::VectorXi leaf_of_row;
};

// The queue order fixes all numbering. Children are appended in pairs when their parent splits,
// and a node takes the next leaf id when its turn comes and it stays whole. Batching in the grower
// must not change either.
ReferenceTree grow_reference(const Eigen::MatrixXd& X, const pelm::BinCodes& codes,
                             const std::vector<std::int32_t>& continuous, const std::vector<std::int32_t>& binary,
                             const std::vector<std::vector<double>>& edges, const Eigen::VectorXd& y,
                             const TreeParams& p) {
    struct Pending {
        int node;
        std::vector<std::int32_t> rows;
        int depth;
    };
    // The seed depends only on depth, node number and random_state, not on when a node is
    // searched, so searching ahead of turn can draw the same cuts.
    const auto seed = [&](int depth, int node) {
        return (static_cast<std::uint64_t>(depth) * 40503ULL) ^ static_cast<std::uint64_t>(p.random_state) ^
               (static_cast<std::uint64_t>(node) * 2654435761ULL);
    };
    ReferenceTree t;
    t.nodes.emplace_back();
    // Rows start at -1 and get their id when the node holding them becomes a leaf; each row ends
    // in exactly one.
    t.leaf_of_row = Eigen::VectorXi::Constant(X.rows(), -1);
    std::vector<Pending> queue;
    std::vector<std::int32_t> all(static_cast<std::size_t>(X.rows()));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int32_t>(i);
    queue.push_back({0, all, 0});
    pelm::SplitScratch scratch;
    int leaves = 0;
    // Indexes rather than iterates, because the body appends to the queue and may move its
    // storage. The copy of the current entry is there for the same reason.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const Pending cur = queue[head];
        const std::int64_t waiting = static_cast<std::int64_t>(queue.size() - head - 1);
        const std::int64_t count = static_cast<std::int64_t>(cur.rows.size());
        bool split = false;
        // If this node and those waiting all became leaves, there would be leaves + waiting + 1 of
        // them, and a split adds one more. With a cap of 5, no leaves yet and three waiting, 4 < 5
        // allows it; with four waiting, 5 < 5 does not.
        if (count >= 2 * p.min_samples_leaf && cur.depth < p.max_depth && leaves + waiting + 1 < p.max_leaves) {
            pelm::SplitCandidate best = pelm::continuous_split_search(
                cur.rows, codes, continuous, y, edges, p.min_samples_leaf, p.split_strategy,
                seed(cur.depth, cur.node), scratch);
            const pelm::SplitCandidate b = pelm::binary_split_search(cur.rows, X, binary, y);
            // The comparison is strict, so on equal gain the continuous split stays.
            if (b.found && (!best.found || b.gain > best.gain)) best = b;
            if (best.found) {
                std::vector<std::int32_t> rows = cur.rows;
                // Stable, so both children keep their rows in ascending order. Leaf sums are
                // compared exactly, and another order of addition could change their last bit.
                const auto mid = std::stable_partition(rows.begin(), rows.end(), [&](std::int32_t r) {
                    return best.threshold >= X(r, best.feature);
                });
                const std::int64_t n_left = mid - rows.begin();
                // The binary search takes no leaf minimum, so its winner may leave a side too
                // small. The node then becomes a leaf; the continuous split it beat is not tried
                // again.
                if (n_left >= p.min_samples_leaf && count - n_left >= p.min_samples_leaf) {
                    const int left = static_cast<int>(t.nodes.size());
                    // This reference is dead once the nodes vector grows, so the fields are filled
                    // in before the two children are appended, and left is taken from the size
                    // beforehand.
                    pelm::TreeNode& node = t.nodes[static_cast<std::size_t>(cur.node)];
                    node.feature = best.feature;
                    node.threshold = best.threshold;
                    node.is_binary = best.is_binary;
                    node.left = left;
                    node.right = left + 1;
                    t.nodes.emplace_back();
                    t.nodes.emplace_back();
                    queue.push_back({left, std::vector<std::int32_t>(rows.begin(), mid), cur.depth + 1});
                    queue.push_back({left + 1, std::vector<std::int32_t>(mid, rows.end()), cur.depth + 1});
                    split = true;
                }
            }
        }
        if (!split) {
            pelm::TreeNode& node = t.nodes[static_cast<std::size_t>(cur.node)];
            node.is_leaf = true;
            node.leaf_id = leaves++;
            double sum = 0.0;
            for (const std::int32_t r : cur.rows) {
                sum += y[r];
                t.leaf_of_row[r] = node.leaf_id;
            }
            // A node without rows, possible with a leaf minimum of 0, gets the value 0 instead of
            // 0 / 0.
            node.value = cur.rows.empty() ? 0.0 : sum / static_cast<double>(cur.rows.size());
        }
    }
    return t;
}

}  // namespace

TEST(PartitionTree, BatchedGrowthMatchesTheNodeByNodeReferenceAtAnyThreadCount) {
    // Large enough that the root and its children are partitioned on several
    // threads and a batch's smaller nodes one per task; tight leaf caps make
    // nodes that were searched and partitioned ahead end as leaves (their
    // rows merged back); a 0/1 column gives binary splits.
    const int n = 70000;
    Eigen::MatrixXd X = random_matrix(n, 5, 11);
    // Turns the uniform draw into 1 for values under 0.3 and 0 otherwise. The binary cut at 0 then
    // sends zeros left and ones right.
    for (int i = 0; i < n; ++i) X(i, 4) = X(i, 4) < 0.3 ? 1.0 : 0.0;
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i)
        y[i] = std::sin(6.0 * X(i, 0)) + X(i, 1) * X(i, 2) + 0.8 * X(i, 4) + 0.05 * std::cos(97.0 * i);
    pelm::Binner binner;
    binner.fit(X.leftCols(4), 32);
    const pelm::BinCodes codes = binner.transform(X.leftCols(4));
    const std::vector<std::int32_t> continuous{0, 1, 2, 3};
    const std::vector<std::int32_t> binary{4};
    struct Case {
        int max_leaves, min_leaf, depth;
        pelm::SplitStrategy strategy;
    };
    // In each case the leaf cap is below 2^depth, 5 against 64 in the first and 1500 against 4096
    // in the fourth, so the cap can run out while nodes are still waiting.
    const Case cases[] = {{5, 5, 6, pelm::BestSplit},      {7, 50, 8, pelm::BestSplit},
                          {30, 200, 10, pelm::BestSplit},  {1500, 1, 12, pelm::BestSplit},
                          {9, 20, 5, pelm::RandomPerFeature}};
    for (const Case& c : cases) {
        const TreeParams params = tree_params(c.max_leaves, c.min_leaf, c.depth, 32, c.strategy, 7);
        // The reference is grown once per case and serves all three thread counts, so they are
        // held to the same tree.
        const ReferenceTree ref = grow_reference(X, codes, continuous, binary, binner.edges, y, params);
        for (const int threads : {1, 2, 4}) {
            pelm::set_num_threads(threads);
            const GrownTree grown = TreeGrower(params).grow(X, codes, continuous, binary, y, binner.edges);
            // The count is engine-wide, so it goes back to the default before the checks; an
            // ASSERT that returns early then leaves nothing behind for other tests.
            pelm::set_num_threads(0);
            const std::vector<pelm::TreeNode>& nodes = grown.tree.nodes();
            SCOPED_TRACE("max_leaves " + std::to_string(c.max_leaves) + ", threads " + std::to_string(threads));
            // Stops here on a mismatch, because the loop below indexes both trees by the same node
            // number.
            ASSERT_EQ(nodes.size(), ref.nodes.size());
            for (std::size_t k = 0; k < ref.nodes.size(); ++k) {
                const pelm::TreeNode &a = nodes[k], &b = ref.nodes[k];
                EXPECT_EQ(a.is_leaf, b.is_leaf);
                EXPECT_EQ(a.feature, b.feature);
                EXPECT_EQ(a.threshold, b.threshold);
                EXPECT_EQ(a.is_binary, b.is_binary);
                EXPECT_EQ(a.left, b.left);
                EXPECT_EQ(a.leaf_id, b.leaf_id);
                EXPECT_EQ(a.value, b.value);  // bit for bit: same rows, same order
            }
            EXPECT_EQ(grown.leaf_of_row, ref.leaf_of_row);
        }
    }
}
