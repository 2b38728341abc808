// Trees grown with sibling histograms by subtraction against trees grown with
// every node's histograms summed from its rows: the sums round differently,
// but on data without near ties every split, leaf and cover is the same.
// Covered: both split strategies, weighted rows, monotone directions,
// interaction groups, and trees wide enough that the kept histograms run out
// of budget (their children are then summed from their rows). Rows moved
// by their codes a column after another give the same trees as rows moved
// by their values, also on columns of ties and two-valued columns.

#include <gtest/gtest.h>

#include "regression_data.h"

#include <cmath>
#include <string>
#include <vector>

#include "pelm/binner.h"
#include "pelm/pcg64.h"
#include "pelm/tree_grower.h"

namespace {

// The same splits, leaves and covers; leaf values are computed from the rows
// in both rules, so they agree exactly too.
void expect_same_shape(const pelm::PartitionTree& direct, const pelm::PartitionTree& subtract,
                       const std::string& what) {
    ASSERT_EQ(direct.nodes().size(), subtract.nodes().size()) << what;
    EXPECT_EQ(direct.n_leaves(), subtract.n_leaves()) << what;
    EXPECT_TRUE(direct.covers() == subtract.covers()) << what;
    for (std::size_t i = 0; i < direct.nodes().size(); ++i) {
        const pelm::TreeNode& p = direct.nodes()[i];
        const pelm::TreeNode& q = subtract.nodes()[i];
        EXPECT_EQ(p.feature, q.feature) << what << ", node " << i;
        EXPECT_EQ(p.threshold, q.threshold) << what << ", node " << i;
        EXPECT_EQ(p.is_leaf, q.is_leaf) << what << ", node " << i;
        EXPECT_EQ(p.value, q.value) << what << ", node " << i;
    }
    for (std::size_t k = 0; k < direct.feature_importances().size(); ++k) {
        EXPECT_NEAR(direct.feature_importances()[k], subtract.feature_importances()[k], 1e-9) << what;
    }
}

struct Case {
    const char* name;
    int n, d, max_depth, max_leaves, min_leaf;
    bool weighted;
    bool monotone;
    bool interactions;
    bool ties = false;  // column 0 rounded to tenths, column 1 two-valued
};

TEST(SiblingTrees, SubtractionGrowsTheTreesOfDirectSums) {
    const std::vector<Case> cases = {
        {"deep", 30000, 6, 8, 120, 20, false, false, false},
        {"weighted", 20000, 5, 6, 60, 10, true, false, false},
        {"monotone", 20000, 4, 6, 60, 10, false, true, false},
        {"interaction groups", 12000, 6, 6, 60, 10, true, false, true},
        // 300 features: kept histograms hold a few dozen nodes at most, fewer
        // than a level of this tree.
        {"beyond the kept budget", 20000, 300, 8, 250, 20, false, false, false},
        {"ties", 20000, 4, 6, 60, 10, false, false, false, true},
    };
    for (const Case& c : cases) {
        test_data::Data data = test_data::make_data(c.n, c.d, 41 + static_cast<std::uint64_t>(c.d));
        if (c.ties) {
            for (int i = 0; i < c.n; ++i) {
                data.X(i, 0) = std::round(data.X(i, 0) * 10.0) / 10.0;
                data.X(i, 1) = data.X(i, 1) > 0.0 ? 1.0 : 0.0;
                data.y[i] += data.X(i, 1);
            }
        }
        pelm::Binner binner;
        binner.fit(data.X, 64);
        const pelm::BinCodes codes = binner.transform(data.X);
        const pelm::ColumnCodes by_column = pelm::column_codes(codes);
        std::vector<std::int32_t> features(static_cast<std::size_t>(c.d));
        for (int j = 0; j < c.d; ++j) features[static_cast<std::size_t>(j)] = j;
        pelm::Pcg64 rng(9);
        Eigen::VectorXd weights(c.n);
        for (int i = 0; i < c.n; ++i) weights[i] = i % 9 == 0 ? 0.0 : rng.uniform(0.2, 3.0);
        for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
            pelm::TreeParams params;
            params.max_depth = c.max_depth;
            params.max_leaves = c.max_leaves;
            params.min_samples_leaf = c.min_leaf;
            params.n_bins = 64;
            params.split_strategy = strategy;
            params.random_state = 5;
            if (c.monotone) params.monotone = {1, -1, 0, 1};
            if (c.interactions) params.interaction_groups = {{0, 1, 3}, {2, 4, 5}};
            const Eigen::VectorXd* w = c.weighted ? &weights : nullptr;
            const pelm::GrownTree direct =
                pelm::TreeGrower(params).grow(data.X, codes, features, {}, data.y, binner.edges, w);
            params.histograms = pelm::HistogramRule::Subtract;
            const pelm::GrownTree subtract =
                pelm::TreeGrower(params).grow(data.X, codes, features, {}, data.y, binner.edges, w);
            const std::string what = std::string(c.name) + ", strategy " + std::to_string(strategy);
            ASSERT_GT(direct.tree.n_leaves(), std::min(c.max_leaves, 1 << c.max_depth) / 3) << what;
            expect_same_shape(direct.tree, subtract.tree, what);
            EXPECT_TRUE(direct.leaf_of_row == subtract.leaf_of_row) << what;
            const pelm::GrownTree by_codes =
                pelm::TreeGrower(params).grow(data.X, codes, features, {}, data.y, binner.edges, w, &by_column);
            expect_same_shape(direct.tree, by_codes.tree, what + ", rows moved by codes");
            if (c.ties) {
                // Both kinds of column split somewhere in the tree.
                bool on_tied = false;
                bool on_two_valued = false;
                for (const pelm::TreeNode& node : direct.tree.nodes()) {
                    on_tied = on_tied || (!node.is_leaf && node.feature == 0);
                    on_two_valued = on_two_valued || (!node.is_leaf && node.feature == 1);
                }
                EXPECT_TRUE(on_tied && on_two_valued) << what;
            }
            EXPECT_TRUE(direct.leaf_of_row == by_codes.leaf_of_row) << what << ", rows moved by codes";
        }
    }
}

}  // namespace
