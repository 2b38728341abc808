// Missing values in the trees: the binner's missing bin, the split search's
// choice of side for the missing cells against every option enumerated on
// small nodes, and trees that route their training rows as they predict.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pelm/binner.h"
#include "pelm/gradient_histogram.h"
#include "pelm/missing_bin.h"
#include "pelm/pcg64.h"
#include "pelm/split_search.h"
#include "pelm/tree_grower.h"
#include "routed_gain.h"

namespace {

// Stands for a missing cell in every matrix below. NaN compares unequal even to itself, so the
// tests recognise a missing cell by its code rather than by its value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MissingBin, NaNCellsTakeTheirColumnsLastCode) {
    Eigen::MatrixXd X(6, 3);
    X << 1.0, 5.0, kNaN,  //
        2.0, kNaN, kNaN,  //
        3.0, 7.0, kNaN,   //
        kNaN, 5.0, kNaN,  //
        4.0, 7.0, kNaN,   //
        5.0, 5.0, kNaN;
    pelm::Binner binner;
    binner.fit(X, 4, pelm::BinRule::Quantile, pelm::MissingCells::Bin);
    // Column 0: the edges of its five values, then the marker.
    pelm::Binner values_only;
    // The same five values without the missing row. Fitting them alone gives the edges that column
    // 0 must have before its marker, so missing cells may not shift the cut points.
    Eigen::MatrixXd col0(5, 1);
    col0 << 1.0, 2.0, 3.0, 4.0, 5.0;
    values_only.fit(col0, 4);
    EXPECT_EQ(pelm::value_edges(binner.edges[0]), values_only.edges[0]);
    ASSERT_TRUE(pelm::has_missing_bin(binner.edges[0]));
    // Column 1: two values and missing cells; column 2: missing cells only.
    EXPECT_TRUE(binner.is_binary[1]);
    // The values 5 and 7 take codes 0 and 1, which leaves 2 for the missing cells. A missing bin
    // does not stop a two-value column from counting as binary.
    EXPECT_EQ(pelm::missing_code(binner.edges[1]), 2u);
    EXPECT_TRUE(binner.is_binary[2]);
    // With no value to cut, the column still gets two equal value edges. Its missing code is
    // therefore 2, as in a two-value column, and codes 0 and 1 stay unused.
    EXPECT_EQ(pelm::value_edges(binner.edges[2]), (std::vector<double>{0.0, 0.0}));

    const pelm::BinCodes codes = binner.transform(X);
    const pelm::BinCodes value_codes = values_only.transform(col0);
    // Row of X that holds the k-th entry of col0. Row 3 is skipped because its cell in column 0 is
    // missing, so the value 4.0 is row 4 of X but row 3 of col0.
    const int rows_of_values[5] = {0, 1, 2, 4, 5};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(codes(rows_of_values[k], 0), value_codes(k, 0));
    EXPECT_EQ(codes(3, 0), pelm::missing_code(binner.edges[0]));
    EXPECT_EQ(codes(1, 1), 2);
    EXPECT_EQ(codes(0, 1), 0);
    EXPECT_EQ(codes(2, 1), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(codes(i, 2), 2);

    for (std::size_t j = 0; j < 3; ++j) {
        // Edges that end in a marker pass validation when the last argument is true and fail when
        // it is false, so the two layouts cannot be mistaken for each other.
        EXPECT_TRUE(pelm::valid_column_edges(binner.edges[j], binner.is_binary[j], 4, true));
        EXPECT_FALSE(pelm::valid_column_edges(binner.edges[j], binner.is_binary[j], 4, false));
    }
}

TEST(MissingBin, RefusingBinnerStillRefusesNaN) {
    Eigen::MatrixXd X(3, 1);
    X << 1.0, kNaN, 2.0;
    pelm::Binner binner;
    EXPECT_THROW(binner.fit(X, 4), std::invalid_argument);
    // A refused fit must not leave the binner marked as fitted.
    EXPECT_FALSE(binner.fitted);
}

TEST(MissingBin, ColumnsWithMissingCellsKeepAByteForTheirCode) {
    const int n = 2000;
    Eigen::MatrixXd X(n, 1);
    // Rows 0, 7, 14 and so on are missing, 286 of 2000. The other 1714 cells are all distinct, far
    // more than 256 bins can separate, so the value codes are under pressure to use the whole
    // byte.
    for (int i = 0; i < n; ++i) X(i, 0) = i % 7 == 0 ? kNaN : static_cast<double>(i);
    pelm::Binner binner;
    binner.fit(X, 256, pelm::BinRule::Quantile, pelm::MissingCells::Bin);
    // 255 is the largest code a byte can hold. The values have to stay below it even when all 256
    // bins are asked for, or a value and a missing cell would share a code.
    EXPECT_EQ(pelm::missing_code(binner.edges[0]), 255u);
    const pelm::BinCodes codes = binner.transform(X);
    EXPECT_EQ(codes(0, 0), 255);
    EXPECT_LT(codes(1, 0), 255);
}

// One node's rows: codes of one feature, targets and weights.
struct Node {
    // Value edges followed by the missing marker, as the binner returns them; the helpers that
    // count edges or give the missing code expect this layout.
    std::vector<double> edges;
    pelm::BinCodes codes;
    std::vector<double> y, w;
    // Indices into codes, y and w.
    std::vector<std::int32_t> rows;
};

struct Option {
    bool valid = false;
    double gain = -1.0;
};

// Every option of the node enumerated from its rows: thresholds t between
// value codes, each with the missing cells right and left, and every value
// against the missing cells. Returns the best valid gain (-1: none).
double best_by_enumeration(const Node& node, bool weighted, std::int32_t msl, std::int8_t direction) {
    const std::size_t mcode = pelm::missing_code(node.edges);
    const std::size_t values = pelm::value_edge_count(node.edges);
    // Two value edges mean codes 0 and 1 with one threshold, or none when the edges are equal, as
    // for a constant column or one with missing cells only. Otherwise the outer two edges are no
    // cut points: 5 value edges give thresholds 0, 1 and 2.
    const std::size_t n_thresholds = values == 2 ? (node.edges[0] < node.edges[1] ? 1 : 0) : values - 2;
    double best = -1.0;
    // Scores one option. goes_left takes a code, and value_split tells whether the option
    // separates values from each other. Refused options leave best untouched, so -1 survives when
    // nothing is valid.
    const auto consider = [&](auto goes_left, bool value_split) {
        double S = 0, W = 0, SL = 0, WL = 0;
        std::int64_t N = 0, L = 0, P = 0, PL = 0, vl = 0, vr = 0;
        for (const std::int32_t r : node.rows) {
            const double wr = weighted ? node.w[r] : 1.0;
            const bool left = goes_left(node.codes(r, 0));
            S += wr * node.y[r];
            W += wr;
            ++N;
            // Rows of positive weight are counted apart from all rows: a row of weight 0 counts
            // towards the leaf minimum but adds nothing to a mean.
            P += wr > 0;
            if (node.codes(r, 0) != mcode) (left ? vl : vr) += 1;
            if (left) {
                SL += wr * node.y[r];
                WL += wr;
                ++L;
                PL += wr > 0;
            }
        }
        if (L < msl || N - L < msl) return;
        // A threshold in a two-value column needs both values in the node. Otherwise it would
        // separate the missing cells at most, which is the job of the last option below.
        if (value_split && values == 2 && (vl == 0 || vr == 0)) return;
        // Each side needs a row of positive weight, since the means below divide by the side's
        // weight. This also covers a node whose weights are all 0.
        if (PL == 0 || PL == P) return;
        const double lm = SL / WL;
        const double rm = (S - SL) / (W - WL);
        // Equal means pass in both directions, as the comparisons are strict.
        if (direction > 0 && lm > rm) return;
        if (direction < 0 && lm < rm) return;
        // The gain formula is the library's own, so the enumeration checks which options are
        // considered and how their rows are summed, not the formula.
        best = std::max(best, pelm::split_gain_of_sums(S, W, SL, WL));
    };
    for (std::size_t t = 0; t < n_thresholds; ++t) {
        consider([&](std::uint8_t c) { return c <= t; }, true);
        consider([&](std::uint8_t c) { return c <= t || c == mcode; }, true);
    }
    // Passing false skips the two-value check, which would refuse this option because no value
    // goes right. The leaf minimum, weight and direction rules still apply, with the values as the
    // left side.
    consider([&](std::uint8_t c) { return c != mcode; }, false);
    return best;
}

// The gain of a reported candidate, recomputed from the rows it sends left.
template <typename Fn>
double gain_of_rows(const Node& node, bool weighted, const Fn& goes_left) {
    // Here goes_left takes a row index, unlike the predicates in the enumeration, which take a
    // code.
    return test_data::routed_gain(node.rows, node.y, node.w, weighted, goes_left);
}

// A node of n rows whose feature has `values` distinct values (0: a column
// of missing cells only) and missing cells in about `missing` of the rows.
Node make_node(std::uint64_t seed, int n, int values, double missing, bool weighted) {
    pelm::Pcg64 rng(seed);
    Node node;
    Eigen::MatrixXd X(n, 1);
    node.y.resize(static_cast<std::size_t>(n));
    node.w.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // With values == 0 the test short-circuits and no number is drawn, so every cell is
        // missing whatever the fraction says.
        const bool is_missing = values == 0 || rng.uniform() < missing;
        X(i, 0) = is_missing ? kNaN : std::floor(rng.uniform() * values);
        // Missing cells sit at 1.5, the level of value 5 (0.3 * 5). With 9 to 12 values that lies
        // inside the values' range, so neither side is the obvious home for them. The conditional
        // also keeps NaN out of the target.
        node.y[static_cast<std::size_t>(i)] = (is_missing ? 1.5 : 0.3 * X(i, 0)) + rng.uniform();
        // In weighted nodes every fifth row weighs 0, which exercises the difference between
        // counting rows and counting weight.
        node.w[static_cast<std::size_t>(i)] = weighted ? (i % 5 == 0 ? 0.0 : rng.uniform(0.5, 2.0)) : 1.0;
        node.rows.push_back(i);
    }
    pelm::Binner binner;
    binner.fit(X, 16, pelm::BinRule::Quantile, pelm::MissingCells::Bin);
    node.edges = binner.edges[0];
    node.codes = binner.transform(X);
    return node;
}

// The candidate the search picks, over the node's one feature.
template <typename Bin>
pelm::SplitCandidate search(const Node& node, bool weighted, std::int32_t msl, std::int8_t direction,
                            pelm::SplitStrategy strategy, std::uint64_t seed) {
    // Holds pointers into node, so node must outlive the search. Null weights mean an unweighted
    // node, and Bin has to match: WeightedGradBin with weights, GradBin without.
    const pelm::NodeRows rows{node.rows.data(), node.rows.size(), node.y.data(), weighted ? node.w.data() : nullptr};
    std::vector<Bin> hist(pelm::kHistStride);
    Bin total{};
    const std::vector<std::vector<double>> edges{node.edges};
    pelm::fill_node_histograms(rows, node.codes, edges, 0, 1, hist.data(), &total);
    const std::vector<std::int8_t> directions{direction};
    const pelm::SplitLimits limits{directions.data(), nullptr};
    return pelm::pick_continuous_split(hist.data(), total, node.rows.size(), {0}, edges, msl, strategy, seed,
                                       limits);
}

// One setting of the comparison with the enumeration. values and missing go to make_node, msl is
// the fewest rows a side may have, and direction is 1 for rising, -1 for falling and 0 for free.
struct SearchCase {
    const char* name;
    int values;
    double missing;
    bool weighted;
    std::int32_t msl;
    std::int8_t direction;
};

TEST(MissingSplits, BestSplitIsTheBestOfEveryEnumeratedOption) {
    const std::vector<SearchCase> cases = {
        {"continuous", 12, 0.2, false, 3, 0},
        {"weighted", 12, 0.3, true, 3, 0},
        {"two values", 2, 0.25, false, 2, 0},
        {"constant but missing", 1, 0.4, false, 2, 0},
        {"missing only", 0, 1.0, false, 1, 0},
        {"increasing", 10, 0.2, true, 2, 1},
        {"decreasing", 10, 0.2, false, 2, -1},
        {"leaf minimum", 9, 0.1, false, 25, 0},
        {"no missing in the node", 9, 0.0, true, 2, 0},
    };
    for (const SearchCase& c : cases) {
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            const Node node = make_node(seed, 60, c.values, c.missing, c.weighted);
            const std::string what = std::string(c.name) + ", seed " + std::to_string(seed);
            const double expected = best_by_enumeration(node, c.weighted, c.msl, c.direction);
            const pelm::SplitCandidate got =
                c.weighted ? search<pelm::WeightedGradBin>(node, true, c.msl, c.direction, pelm::BestSplit, 0)
                           : search<pelm::GradBin>(node, false, c.msl, c.direction, pelm::BestSplit, 0);
            // Nothing valid was enumerated, so the search must find nothing either. In the case of
            // missing cells only, the one option left sends no row left and fails the leaf
            // minimum.
            if (expected < 0.0) {
                EXPECT_FALSE(got.found) << what;
                continue;
            }
            ASSERT_TRUE(got.found) << what;
            // Gains are compared rather than thresholds, because options can tie and either is
            // then a correct answer. The tolerance is relative for gains above 1 and absolute
            // below.
            EXPECT_NEAR(got.gain, expected, 1e-9 * std::max(1.0, expected)) << what;
            // The reported threshold and side route the rows the gain counts.
            const double routed = gain_of_rows(node, c.weighted, [&](std::int32_t r) {
                const std::uint8_t code = node.codes(r, 0);
                // The missing code has to be tested first. It is above the value codes, so
                // comparing it with got.bin alone would send missing cells right even when
                // missing_left is set.
                return code == pelm::missing_code(node.edges) ? got.missing_left : code <= got.bin;
            });
            EXPECT_NEAR(routed, expected, 1e-9 * std::max(1.0, expected)) << what;
        }
    }
}

TEST(MissingSplits, RandomSplitTakesTheBestOfItsThresholdsSidesAndTheMissingCells) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        // Odd seeds give unweighted nodes and even seeds weighted ones. The seed also drives the
        // search's random threshold, so that threshold need not be the best one and the full
        // enumeration is no reference here.
        const Node node = make_node(seed, 80, 10, 0.25, seed % 2 == 0);
        const bool weighted = seed % 2 == 0;
        const pelm::SplitCandidate got =
            weighted ? search<pelm::WeightedGradBin>(node, true, 2, 0, pelm::RandomPerFeature, seed)
                     : search<pelm::GradBin>(node, false, 2, 0, pelm::RandomPerFeature, seed);
        ASSERT_TRUE(got.found) << seed;
        const std::size_t mcode = pelm::missing_code(node.edges);
        const auto gain_with = [&](bool missing_left) {
            return gain_of_rows(node, weighted, [&](std::int32_t r) {
                const std::uint8_t code = node.codes(r, 0);
                return code == mcode ? missing_left : code <= got.bin;
            });
        };
        const double chosen = gain_with(got.missing_left);
        EXPECT_NEAR(got.gain, chosen, 1e-9 * std::max(1.0, chosen)) << seed;
        // Never below the split of every value against the missing cells,
        // which has one side only.
        const double values_against_missing = gain_of_rows(node, weighted, [&](std::int32_t r) {
            return node.codes(r, 0) != mcode;
        });
        EXPECT_GE(chosen, values_against_missing - 1e-12) << seed;
        // A bin below the last value code is a real threshold, and its other side for the missing
        // cells must not be better. With missing code 10, bin 9 sends all values left; the missing
        // cells must then go right, since moving them left too would leave no split.
        if (static_cast<std::size_t>(got.bin) + 1 < mcode) {
            EXPECT_GE(chosen, gain_with(!got.missing_left) - 1e-12) << seed;
        } else {
            EXPECT_FALSE(got.missing_left) << seed;
            EXPECT_EQ(got.threshold, std::numeric_limits<double>::infinity()) << seed;
        }
    }
}

TEST(MissingSplits, WithoutMissingCellsTheHeavierSideTakesThem) {
    const Node node = make_node(3, 60, 12, 0.0, true);
    const pelm::SplitCandidate got = search<pelm::WeightedGradBin>(node, true, 2, 0, pelm::BestSplit, 0);
    ASSERT_TRUE(got.found);
    double left = 0.0, right = 0.0;
    // Sides are compared by weight, not by row count. With no missing cells in the node both
    // choices give the same gain, so the gain cannot decide; equal weights go left.
    for (const std::int32_t r : node.rows) (node.codes(r, 0) <= got.bin ? left : right) += node.w[r];
    EXPECT_EQ(got.missing_left, left >= right);
}

// Data whose column 0 is missing in a third of the rows, where the target
// jumps; column 1 is missing at random.
struct Data {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

Data missing_data(int n, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Data d{Eigen::MatrixXd(n, 3), Eigen::VectorXd(n)};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) d.X(i, j) = rng.uniform(-2.0, 2.0);
        const bool gone = rng.uniform() < 0.33;
        // Rows that lose column 0 get 2.0, the top of the range it is drawn from, so they belong
        // with its high values. Column 1 has no part in the target, and its missing cells carry no
        // signal.
        d.y[i] = (gone ? 2.0 : d.X(i, 0)) + d.X(i, 2) * d.X(i, 2) + 0.1 * rng.uniform();
        if (gone) d.X(i, 0) = kNaN;
        if (rng.uniform() < 0.2) d.X(i, 1) = kNaN;
    }
    return d;
}

TEST(MissingTrees, TrainingRowsReachTheLeavesPredictionReaches) {
    const Data data = missing_data(3000, 11);
    pelm::Binner binner;
    binner.fit(data.X, 32, pelm::BinRule::Quantile, pelm::MissingCells::Bin);
    const pelm::BinCodes codes = binner.transform(data.X);
    const pelm::ColumnCodes columns = pelm::column_codes(codes);
    const std::vector<std::int32_t> features{0, 1, 2};
    for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        for (const pelm::HistogramRule rule : {pelm::HistogramRule::Direct, pelm::HistogramRule::Subtract}) {
            for (const bool by_codes : {false, true}) {
                pelm::TreeParams params;
                params.max_depth = 6;
                params.max_leaves = 40;
                params.min_samples_leaf = 10;
                // The same bin count as in the fit above, whose edges are handed to grow.
                params.n_bins = 32;
                params.split_strategy = strategy;
                params.histograms = rule;
                params.missing_directions = true;
                const pelm::GrownTree grown = pelm::TreeGrower(params).grow(
                    data.X, codes, features, {}, data.y, binner.edges, nullptr, by_codes ? &columns : nullptr);
                const std::string what = "strategy " + std::to_string(strategy) + ", rule " +
                                         std::to_string(static_cast<int>(rule)) + (by_codes ? ", by codes" : "");
                // apply walks the tree with the raw cells, NaN included, while leaf_of_row is what
                // the grower recorded as it split the rows. They agree only if both send missing
                // cells and values on a threshold the same way at the nodes.
                EXPECT_TRUE(grown.tree.apply(data.X) == grown.leaf_of_row) << what;
                // The root splits the missing cells of column 0 off, whichever side.
                EXPECT_EQ(grown.tree.nodes()[0].feature, 0) << what;
            }
        }
    }
}

}  // namespace
