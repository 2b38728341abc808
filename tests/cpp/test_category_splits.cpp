// Splits of categorical columns: a set of levels sent left, checked against
// every subset of levels enumerated on small nodes; trees that route their
// training rows as they predict, unseen levels included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pelm/binner.h"
#include "pelm/category_set.h"
#include "pelm/gradient_histogram.h"
#include "pelm/pcg64.h"
#include "pelm/split_search.h"
#include "pelm/tree_grower.h"
#include "routed_gain.h"

namespace {

// Stands for a missing cell. NaN compares unequal even to itself, so the tests below detect it
// with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One column of data in two forms: raw values in X, and the edges and codes the binner derives
// from them. y, w and rows run parallel to the rows of X, so a row number indexes all of them.
struct Node {
    Eigen::MatrixXd X;
    std::vector<double> edges;
    pelm::BinCodes codes;
    std::vector<double> y, w;
    std::vector<std::int32_t> rows;
};

// n rows of a column of `levels` levels whose means lie 1 apart in a shuffled
// order, missing in about `missing` of the rows.
Node make_node(std::uint64_t seed, int n, int levels, double missing, bool weighted) {
    // Every draw comes from this one stream in a fixed order, so adding or moving a draw changes
    // the data of every seed.
    pelm::Pcg64 rng(seed);
    std::vector<double> mean(static_cast<std::size_t>(levels));
    for (int l = 0; l < levels; ++l) mean[static_cast<std::size_t>(l)] = l;
    // Fisher-Yates shuffle: position l swaps with one in 0..l, which relies on uniform() staying
    // below 1. Without it the means would rise with the level number and a plain threshold on that
    // number would do as well as a set.
    for (int l = levels - 1; l > 0; --l) std::swap(mean[static_cast<std::size_t>(l)], mean[static_cast<std::size_t>(rng.uniform() * (l + 1))]);
    Node node;
    node.X.resize(n, 1);
    for (int i = 0; i < n; ++i) {
        const bool gone = rng.uniform() < missing;
        // Drawn even when the cell is missing, so the share of missing cells does not shift the
        // later draws.
        const int level = static_cast<int>(rng.uniform() * levels);
        node.X(i, 0) = gone ? kNaN : level;
        // Missing rows centre on 2.5. With six levels the means are 0 to 5, so missing cells lie
        // between levels 2 and 3 in mean order and neither side is obvious beforehand.
        node.y.push_back((gone ? 2.5 : mean[static_cast<std::size_t>(level)]) + 0.2 * rng.uniform());
        node.w.push_back(weighted ? rng.uniform(0.5, 2.0) : 1.0);
        node.rows.push_back(i);
    }
    pelm::Binner binner;
    // The trailing {1} flags the single column as categorical. Missing cells get a bin of their
    // own instead of joining a level.
    binner.fit(node.X, 255, pelm::BinRule::Quantile, pelm::MissingCells::Bin, {1});
    node.edges = binner.edges[0];
    node.codes = binner.transform(node.X);
    return node;
}

template <typename GoesLeft>
double gain_of_rows(const Node& node, bool weighted, const GoesLeft& goes_left, std::int64_t* left_rows = nullptr) {
    return test_data::routed_gain(node.rows, node.y, node.w, weighted, goes_left, left_rows);
}

// The best gain over every subset of levels sent left, with the missing
// cells on either side, both sides keeping `msl` rows.
double best_subset(const Node& node, int levels, bool weighted, std::int64_t msl) {
    // Stays at -1 when no subset leaves enough rows on both sides.
    double best = -1.0;
    // Bit l of the mask sends level l left: mask 5 (binary 101) sends levels 0 and 2. The work
    // doubles with each level; 7 levels mean 128 masks x 2 missing sides x 800 rows, about 205,000
    // row visits.
    for (std::uint32_t mask = 0; mask < (1u << levels); ++mask) {
        for (const bool missing_left : {false, true}) {
            std::int64_t L = 0;
            const double gain = gain_of_rows(node, weighted, [&](std::int32_t r) {
                // The NaN test has to come before the cast, since converting NaN to int is
                // undefined.
                const double x = node.X(r, 0);
                return std::isnan(x) ? missing_left : ((mask >> static_cast<int>(x)) & 1u) != 0;
            }, &L);
            const std::int64_t N = static_cast<std::int64_t>(node.rows.size());
            // This also drops the empty mask with nothing missing on the left, which has L = 0 and
            // is no split at all.
            if (L < msl || N - L < msl) continue;
            best = std::max(best, gain);
        }
    }
    return best;
}

// Runs the histogram search on the node's one column. Bin must match `weighted`: WeightedGradBin
// when weights are passed, GradBin when the pointer is null.
template <typename Bin>
pelm::SplitCandidate search(const Node& node, bool weighted, std::int32_t msl, pelm::SplitStrategy strategy,
                            std::uint64_t seed) {
    const pelm::NodeRows rows{node.rows.data(), node.rows.size(), node.y.data(), weighted ? node.w.data() : nullptr};
    std::vector<Bin> hist(pelm::kHistStride);
    Bin total{};
    const std::vector<std::vector<double>> edges{node.edges};
    // Fills both the histogram and the node total, which the pick below needs to derive one side's
    // sums from the other's.
    pelm::fill_node_histograms(rows, node.codes, edges, 0, 1, hist.data(), &total);
    return pelm::pick_continuous_split(hist.data(), total, node.rows.size(), {0}, edges, msl, strategy, seed, {});
}

TEST(CategorySplits, BinnerGivesEveryLevelItsBinAndRefusesOtherValues) {
    Eigen::MatrixXd X(5, 1);
    X << 0, 3, 1, kNaN, 3;
    pelm::Binner binner;
    binner.fit(X, 16, pelm::BinRule::Quantile, pelm::MissingCells::Bin, {1});
    ASSERT_TRUE(pelm::has_category_bins(binner.edges[0]));
    // The count follows the largest level, not the distinct values: level 2 never occurs here, yet
    // 0 to 3 give four bins, so a level's code equals the level itself.
    EXPECT_EQ(pelm::category_count(binner.edges[0]), 4u);
    const pelm::BinCodes codes = binner.transform(X);
    EXPECT_EQ(codes(0, 0), 0);
    EXPECT_EQ(codes(1, 0), 3);
    EXPECT_EQ(codes(2, 0), 1);
    EXPECT_EQ(codes(3, 0), pelm::missing_code(binner.edges[0]));
    // A negative, a fraction and a number far beyond the 16 bins allowed. Each is paired with a
    // valid 1, so the bad cell alone causes the refusal.
    for (const double bad : {-1.0, 0.5, 300.0}) {
        Eigen::MatrixXd B(2, 1);
        B << 1, bad;
        pelm::Binner b;
        EXPECT_THROW(b.fit(B, 16, pelm::BinRule::Quantile, pelm::MissingCells::Bin, {1}), std::invalid_argument) << bad;
    }
}

TEST(CategorySplits, BestSplitFindsTheBestSubsetOfLevels) {
    struct Case {
        const char* name;
        int levels;
        double missing;
        bool weighted;
        std::int32_t msl;
    };
    // The thinnest levels are in the weighted case: 800 x 0.85 / 7 is about 97 rows each, well
    // above the 20-row minimum tested further down.
    const std::vector<Case> cases = {
        {"three levels", 3, 0.0, false, 2},
        {"six levels", 6, 0.0, false, 2},
        {"missing cells", 6, 0.2, false, 2},
        {"weighted", 7, 0.15, true, 2},
        {"leaf minimum", 5, 0.1, false, 40},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            // Enough rows that no level is too rare to join a set.
            const Node node = make_node(seed, 800, c.levels, c.missing, c.weighted);
            const std::string what = std::string(c.name) + ", seed " + std::to_string(seed);
            const pelm::SplitCandidate got =
                c.weighted ? search<pelm::WeightedGradBin>(node, true, c.msl, pelm::BestSplit, 0)
                           : search<pelm::GradBin>(node, false, c.msl, pelm::BestSplit, 0);
            ASSERT_TRUE(got.found && got.categorical) << what;
            const double expected = best_subset(node, c.levels, c.weighted, c.msl);
            // The tolerance is relative because the histogram adds its sums in another order than
            // the row loop, so the last digits may differ.
            EXPECT_NEAR(got.gain, expected, 1e-9 * expected) << what;
            // Its level set and missing side route the rows its gain counts.
            const double routed = gain_of_rows(node, c.weighted, [&](std::int32_t r) {
                return pelm::goes_left(got.categories, got.missing_left, node.X(r, 0));
            });
            EXPECT_NEAR(routed, got.gain, 1e-9 * expected) << what;
        }
    }
}

TEST(CategorySplits, LevelsOfTooFewRowsNeverJoinTheSet) {
    // 8 levels of about 22 rows each: those of fewer than 20 rows in the
    // node go right with the unseen levels, whatever their means.
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        // 180 rows over 8 levels average 22.5, so chance puts some levels below 20 rows and others
        // above.
        Node node = make_node(seed, 180, 8, 0.0, false);
        std::vector<std::int64_t> rows_of(8, 0);
        // The cast is valid only because this node was made with no missing cells.
        for (const std::int32_t r : node.rows) ++rows_of[static_cast<std::size_t>(node.X(r, 0))];
        const pelm::SplitCandidate got = search<pelm::GradBin>(node, false, 2, pelm::BestSplit, 0);
        ASSERT_TRUE(got.found) << seed;
        for (std::size_t l = 0; l < 8; ++l) {
            if (rows_of[l] < 20) {
                // Checked one way only: a level with 20 rows or more may still go right on its
                // merits.
                EXPECT_FALSE(got.categories.has_level(l)) << seed << " level " << l;
            }
        }
    }
}

TEST(CategorySplits, RandomSplitRoutesTheGainItReportsAndNeverLosesToTheMissingCells) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        const Node node = make_node(seed, 200, 8, 0.2, false);
        const pelm::SplitCandidate got = search<pelm::GradBin>(node, false, 2, pelm::RandomPerFeature, seed);
        ASSERT_TRUE(got.found && got.categorical) << seed;
        const double routed = gain_of_rows(node, false, [&](std::int32_t r) {
            return pelm::goes_left(got.categories, got.missing_left, node.X(r, 0));
        });
        // The floor of 1.0 keeps the tolerance usable when a random split's gain is close to zero.
        EXPECT_NEAR(routed, got.gain, 1e-9 * std::max(1.0, got.gain)) << seed;
        // Never below the split of every level against the missing cells.
        const double values_against_missing =
            gain_of_rows(node, false, [&](std::int32_t r) { return !std::isnan(node.X(r, 0)); });
        EXPECT_GE(got.gain, values_against_missing - 1e-12) << seed;
    }
}

TEST(CategoryTrees, TrainingRowsReachTheLeavesPredictionReachesAndUnseenLevelsGoRight) {
    pelm::Pcg64 rng(3);
    const int n = 3000;
    Eigen::MatrixXd X(n, 2);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        // The target uses the level even where the cell is then blanked. Levels 0, 3, 6 and 9 get
        // the extra 2.0, a group no single threshold on the level number can separate.
        const int level = static_cast<int>(rng.uniform() * 12);
        X(i, 0) = rng.uniform() < 0.1 ? kNaN : level;
        X(i, 1) = rng.uniform(-1.0, 1.0);
        y[i] = (level % 3 == 0 ? 2.0 : 0.0) + X(i, 1) + 0.1 * rng.uniform();
    }
    pelm::Binner binner;
    binner.fit(X, 64, pelm::BinRule::Quantile, pelm::MissingCells::Bin, {1, 0});
    const pelm::BinCodes codes = binner.transform(X);
    // The same codes in a second layout. Growing with and without it must satisfy the same checks.
    const pelm::ColumnCodes columns = pelm::column_codes(codes);
    for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        for (const bool by_codes : {false, true}) {
            pelm::TreeParams params;
            params.max_depth = 5;
            params.min_samples_leaf = 10;
            params.n_bins = 64;
            params.split_strategy = strategy;
            params.histograms = pelm::HistogramRule::Subtract;
            params.missing_directions = true;
            const pelm::GrownTree grown = pelm::TreeGrower(params).grow(
                X, codes, {0, 1}, {}, y, binner.edges, nullptr, by_codes ? &columns : nullptr);
            const std::string what = "strategy " + std::to_string(strategy) + (by_codes ? ", by codes" : "");
            // leaf_of_row comes from growing, while apply routes the raw values, NaN included,
            // through the finished tree. Any disagreement between codes and raw values shows up
            // here.
            EXPECT_TRUE(grown.tree.apply(X) == grown.leaf_of_row) << what;
            // Best splits take the levels at the root; random ones somewhere.
            const std::vector<pelm::TreeNode>& nodes = grown.tree.nodes();
            const auto on_levels = std::find_if(nodes.begin(), nodes.end(), [](const pelm::TreeNode& t) {
                return !t.is_leaf && t.category_set >= 0;
            });
            // Must stop the test on failure, because on_levels is dereferenced below.
            ASSERT_NE(on_levels, nodes.end()) << what;
            if (strategy == pelm::BestSplit) {
                // The level effect explains a variance of about 4 x 1/3 x 2/3 = 0.89 before
                // missing cells blur it, against 0.25 for halving the second column at 0, so the
                // best first split is on the levels.
                EXPECT_EQ(on_levels, nodes.begin()) << what;
            }
            // A level the fit never saw, or a value that is no level, goes right.
            for (const double unseen : {12.0, -1.0, 0.5, 1e9}) {
                // The fit saw levels 0 to 11, so 12 is the first unseen one.
                EXPECT_FALSE(grown.tree.goes_left(*on_levels, unseen)) << what << " " << unseen;
            }
        }
    }
}

}  // namespace
