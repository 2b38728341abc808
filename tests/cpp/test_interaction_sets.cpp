// Interaction constraints of a tree build: every root-to-leaf path of a
// grown tree splits only on columns that share one group, on a target that
// rewards mixing the groups; the sets narrow as the splits say.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <Eigen/Core>

#include "pelm/binner.h"
#include "pelm/interaction_sets.h"
#include "pelm/pcg64.h"
#include "pelm/tree_grower.h"

namespace {

using Groups = std::vector<std::vector<std::int32_t>>;

// The columns split on along every root-to-leaf path.
void path_columns(const pelm::PartitionTree& tree, std::int32_t node, std::set<std::int32_t> above,
                  std::vector<std::set<std::int32_t>>& out) {
    const pelm::TreeNode& n = tree.nodes()[static_cast<std::size_t>(node)];
    // Each leaf adds one entry, so a tree that is a lone root leaf yields a single empty set.
    if (n.is_leaf) {
        out.push_back(above);
        return;
    }
    // The set is passed by value, so this insert reaches both children but not the caller's other
    // branch. A column split on twice along a path counts once.
    above.insert(n.feature);
    path_columns(tree, n.left, above, out);
    path_columns(tree, n.right, above, out);
}

// An empty column set passes as soon as there is one group. With {0,1} and {2,3}, the columns
// {0,1} pass and {0,2} fail, since no single group holds both.
bool within_one_group(const std::set<std::int32_t>& columns, const Groups& groups) {
    return std::any_of(groups.begin(), groups.end(), [&](const std::vector<std::int32_t>& g) {
        return std::all_of(columns.begin(), columns.end(),
                           [&](std::int32_t f) { return std::find(g.begin(), g.end(), f) != g.end(); });
    });
}

TEST(InteractionConstraints, EveryPathStaysInOneGroup) {
    const int n = 400;
    pelm::Pcg64 rng(11);
    Eigen::MatrixXd X(n, 4);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 4; ++j) X(i, j) = rng.uniform(-1.0, 1.0);
        // Both products pair columns from different groups of {0,1} and {2,3}, and average out
        // over either factor alone. The extra term gives column 0 an effect of its own.
        y[i] = X(i, 0) * X(i, 2) + X(i, 1) * X(i, 3) + 0.5 * X(i, 0);
    }
    pelm::Binner binner;
    binner.fit(X, 32);
    const pelm::BinCodes codes = binner.transform(X);
    const Eigen::VectorXd w = Eigen::VectorXd::LinSpaced(n, 0.5, 2.0);
    // Disjoint pairs, then single columns, where a path may use just one column, then groups that
    // overlap in column 2: a path may join 2 with 3 or with 0 and 1, but never 3 with 0.
    for (const Groups& groups : {Groups{{0, 1}, {2, 3}}, Groups{{0}, {1}, {2}, {3}}, Groups{{0, 1, 2}, {2, 3}}}) {
        for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
            pelm::TreeParams params;
            params.max_depth = 5;
            params.min_samples_leaf = 5;
            params.split_strategy = strategy;
            params.interaction_groups = groups;
            // The cast gives both list entries one type, which deduction needs; the null entry
            // grows the tree without weights.
            for (const Eigen::VectorXd* weights : {static_cast<const Eigen::VectorXd*>(nullptr), &w}) {
                const pelm::PartitionTree tree =
                    pelm::TreeGrower(params).grow(X, codes, {0, 1, 2, 3}, {}, y, binner.edges, weights).tree;
                std::vector<std::set<std::int32_t>> paths;
                path_columns(tree, 0, {}, paths);
                // A tree with few splits would satisfy the path check trivially, so it has to have
                // grown past four leaves first.
                ASSERT_GT(tree.n_leaves(), 4);
                for (const std::set<std::int32_t>& columns : paths) EXPECT_TRUE(within_one_group(columns, groups));
            }
        }
    }
    // Without groups the same target mixes them.
    pelm::TreeParams free_params;
    free_params.max_depth = 5;
    free_params.min_samples_leaf = 5;
    const pelm::PartitionTree free_tree =
        pelm::TreeGrower(free_params).grow(X, codes, {0, 1, 2, 3}, {}, y, binner.edges).tree;
    std::vector<std::set<std::int32_t>> paths;
    path_columns(free_tree, 0, {}, paths);
    // One mixed path is enough to show that the constrained result comes from the groups and not
    // from the data.
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(),
                            [](const std::set<std::int32_t>& c) { return !within_one_group(c, {{0, 1}, {2, 3}}); }));
}

TEST(InteractionConstraints, SetsNarrowToTheGroupsOfTheSplitColumns) {
    // Columns 0..3 searched as continuous features 3, 2, 0 and binary feature 1.
    const std::vector<std::int32_t> continuous = {3, 2, 0};
    const std::vector<std::int32_t> binary = {1};
    pelm::InteractionSets sets({{0, 1}, {1, 2}, {3}}, continuous, binary, 4);
    // Mask entries follow the search order, not the column numbers: the four values stand for
    // columns 3, 2, 0 and 1.
    const auto mask = [&](std::int32_t s) {
        const std::uint8_t* c = sets.continuous_mask(s);
        return std::vector<int>{c[0], c[1], c[2], sets.binary_mask(s)[0]};
    };
    EXPECT_EQ(mask(pelm::InteractionSets::kRoot), (std::vector<int>{1, 1, 1, 1}));
    const std::int32_t after_1 = sets.after_split(pelm::InteractionSets::kRoot, 1);  // groups {0,1} and {1,2}
    EXPECT_EQ(mask(after_1), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(sets.after_split(after_1, 1), after_1);  // nothing narrower
    // Only {1,2} holds both split columns, so column 0 drops out as well.
    EXPECT_EQ(mask(sets.after_split(after_1, 2)), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(mask(sets.after_split(pelm::InteractionSets::kRoot, 3)), (std::vector<int>{1, 0, 0, 0}));
    // Without groups nothing is masked.
    const pelm::InteractionSets none({}, continuous, binary, 4);
    EXPECT_EQ(none.continuous_mask(pelm::InteractionSets::kRoot), nullptr);
    // With four columns the valid indices are 0 to 3, so 4 is rejected.
    EXPECT_THROW(pelm::check_interaction_groups({{0, 4}}, 4), std::invalid_argument);
}

}  // namespace
