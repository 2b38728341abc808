// The geometry model end to end: fitting, refitting, mapping rows, reduction,
// expansion and novelty, on small generated data.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "geometry_queries.h"
#include "pelm/partition_targets.h"
#include "pelm/pelm.h"

namespace {

// Takes the model through fitting, refitting, mapping, reduction, expansion, novelty and copying
// on generated data with fixed seeds, so that exact comparisons repeat. A fit fills public fields
// such as X_z, partition_ids and the tree; the queries answer from that fitted state, and a refit
// can move the partitions without a new matrix. Many tests compare two models that should agree,
// differing in thread count, kept rows or how they were made. Column j of the generated data has
// mean 3j and standard deviation 1 + j, so the columns differ in scale and raw units can be told
// from standardised ones.
Eigen::MatrixXd random_matrix(int n, int d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = 3.0 * j + (1.0 + j) * normal(rng);
    return X;
}

// Limits are small enough for a few hundred rows to reach them, and the seed is fixed so that two
// models built from equal configurations can be compared exactly. Several tests repeat these
// numbers as literals, such as the 8 leaves and the minimum of 10 rows, so a change here has to be
// carried over there.
pelm::PELMConfig small_config(int threads = 1) {
    pelm::PELMConfig c;
    c.max_leaves = 8;
    c.min_samples_leaf = 10;
    c.max_depth = 6;
    c.n_bins = 16;
    c.n_threads = threads;
    c.random_state = 7;
    return c;
}

// Compares the exception's text and not its type, so a test that cares about the type adds its own
// EXPECT_THROW. The return type has to stay void because FAIL() returns from the enclosing
// function without a value.
template <typename F>
void expect_message(F&& f, const char* message) {
    try {
        f();
        FAIL() << "expected an exception with message: " << message;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(PELM, FitRejectsTooFewRowsBeforeTooFewColumns) {
    pelm::PELM model(small_config());
    // One row and no columns breaks both rules at once, so the message reveals which check runs
    // first.
    expect_message([&] { model.fit(Eigen::MatrixXd(1, 0)); }, "Need at least 2 samples");
    EXPECT_THROW(model.fit(Eigen::MatrixXd(1, 0)), std::invalid_argument);
    expect_message([&] { model.fit(Eigen::MatrixXd(5, 0)); }, "Need at least 1 feature");
    EXPECT_FALSE(model.fitted);
}

TEST(PELM, UseBeforeFitFails) {
    pelm::PELM model(small_config());
    const Eigen::MatrixXd X = random_matrix(20, 2, 1);
    expect_message([&] { model.refit(std::nullopt, -1.0); }, "PELM::refit() called before fit()");
    expect_message([&] { model.apply(X); }, "PELM not fitted");
    expect_message([&] { model.to_z(X); }, "PELM not fitted");
    expect_message([&] { model.reduce_indices(5, std::nullopt, "variance", true); }, "PELM not fitted");
    expect_message([&] { model.expand(5, true); }, "PELM not fitted");
    expect_message([&] { model.compute_novelty(X); }, "PELM not fitted");
    expect_message([&] { model.get_partitions(); }, "PELM not fitted");
    // Unlike the calls above, this one answers an unfitted model with an empty list.
    EXPECT_TRUE(model.unique_partitions().empty());
}

TEST(PELM, FitPartitionsEveryRowAndMapsTrainingRowsBack) {
    const Eigen::MatrixXd X = random_matrix(300, 4, 2);
    pelm::PELM model(small_config());
    model.fit(X);
    ASSERT_TRUE(model.fitted);
    ASSERT_EQ(model.partition_ids.size(), 300);
    // Ids count from 0, so the largest id plus one is compared with max_leaves = 8.
    EXPECT_LE(model.partition_ids.maxCoeff() + 1, 8);
    EXPECT_GE(model.partition_ids.minCoeff(), 0);
    EXPECT_EQ(model.apply(X), model.partition_ids);
    // The standardised rows are compared within a relative tolerance, while the partition ids
    // above must match exactly.
    EXPECT_TRUE(model.to_z(X).isApprox(model.X_z));
    EXPECT_EQ(model.X, X);
    // Every row lands in exactly one partition: the summaries add up to n.
    int total = 0;
    for (const auto& p : model.get_partitions()) total += p.size;
    EXPECT_EQ(total, 300);
    const auto unique = model.unique_partitions();
    EXPECT_TRUE(std::is_sorted(unique.begin(), unique.end()));
    // With no id below 0, as many distinct ids as the largest plus one means that the ids run from
    // 0 without a gap. For example, a largest id of 7 requires all eight ids.
    EXPECT_EQ(static_cast<int>(unique.size()), model.partition_ids.maxCoeff() + 1);
}

TEST(PELM, ColumnCountMismatchIsRejected) {
    pelm::PELM model(small_config());
    model.fit(random_matrix(50, 3, 3));
    const Eigen::MatrixXd wrong = random_matrix(4, 2, 4);
    EXPECT_THROW(model.apply(wrong), std::invalid_argument);
    EXPECT_THROW(model.to_z(wrong), std::invalid_argument);
    EXPECT_THROW(model.compute_novelty(wrong), std::invalid_argument);
}

TEST(PELM, AllBinaryColumnsSplitOnlyByTheBinarySearch) {
    Eigen::MatrixXd X(40, 2);
    for (int i = 0; i < 40; ++i) {
        X(i, 0) = i % 2;
        // Together the columns form four value pairs of 10 rows each, which is just the leaf
        // minimum. The values -1 and 5 show that a binary column need not hold 0 and 1.
        X(i, 1) = (i / 2) % 2 ? 5.0 : -1.0;
    }
    pelm::PELM model(small_config());
    model.fit(X);
    EXPECT_EQ(model.X_binned.cols(), 0);
    EXPECT_TRUE(model.continuous_features.empty());
    EXPECT_EQ(model.binary_features, (std::vector<std::int32_t>{0, 1}));
    // At least one split must exist, or the loop below would pass on a tree that is a single leaf.
    EXPECT_GT(model.partition_ids.maxCoeff(), 0);
    for (const auto& node : model.tree.nodes())
        if (!node.is_leaf) { EXPECT_TRUE(node.is_binary); }
}

TEST(PELM, PairwiseTargetUpToFiftyColumnsThenRowSums) {
    // The two counts sit on either side of the switch: 50 columns still use the pairwise target,
    // 51 use the row sums. Both targets are computed from the standardised matrix.
    for (int d : {50, 51}) {
        const Eigen::MatrixXd X = random_matrix(30, d, 5);
        pelm::PELM model(small_config());
        model.fit(X);
        const Eigen::VectorXd expected =
            d <= 50 ? pelm::compute_pairwise_target(model.X_z) : pelm::compute_sum_target(model.X_z);
        EXPECT_EQ(model.geometry_target, expected) << d;
    }
}

TEST(PELM, RefitWithUnchangedTargetKeepsGenerators) {
    const Eigen::MatrixXd X = random_matrix(200, 3, 6);
    pelm::PELM model(small_config());
    model.fit(X);
    const Eigen::VectorXi ids = model.partition_ids;
    model.expander.params[0].scott_factor = 123.0;  // marks the prepared records
    model.refit(std::nullopt, -1.0);
    EXPECT_EQ(model.partition_ids, ids);
    // The marker would be overwritten if the records were prepared again, so its survival shows
    // that the refit kept them.
    EXPECT_EQ(model.expander.params[0].scott_factor, 123.0);

    // A label blended in at a positive weight moves the partitions, and the
    // generators are prepared again.
    Eigen::VectorXd y(200);
    for (int i = 0; i < 200; ++i) y(i) = X(i, 0) > 3.0 ? 100.0 * X(i, 2) : 0.0;
    model.refit(y, 0.9);
    EXPECT_NE(model.partition_ids, ids);
    EXPECT_NE(model.expander.params[0].scott_factor, 123.0);
}

TEST(PELM, RefitWithNegativeWeightUsesConfiguredWeight) {
    const Eigen::MatrixXd X = random_matrix(200, 3, 8);
    Eigen::VectorXd y = X.col(1).array().square();
    pelm::PELMConfig c = small_config();
    // 0.5 is exact in both float and double, so the configured weight equals the 0.5 passed to b.
    // A value such as 0.3 would change slightly when widened from float.
    c.y_weight = 0.5f;
    pelm::PELM a(c), b(c);
    a.fit(X);
    b.fit(X);
    a.refit(y, -1.0);
    b.refit(y, 0.5);
    EXPECT_EQ(a.partition_ids, b.partition_ids);
}

TEST(PELM, ReduceIndicesTargetRule) {
    const Eigen::MatrixXd X = random_matrix(101, 2, 9);
    pelm::PELM model(small_config());
    model.fit(X);
    // A count is an absolute number of rows and a ratio a share of them. With neither, 101 rows
    // give 50, half without the fraction; a count of 10000 is capped at the 101 rows there are.
    struct Case {
        std::optional<std::int32_t> count;
        std::optional<double> ratio;
        std::size_t expected;
    };
    // No partition count above the target, so the one-row minimum never adds rows here
    // except for targets below the partition count.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 50},
        {10000, std::nullopt, 101},
        {std::nullopt, 1.0, 101},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model.reduce_indices(c.count, c.ratio, "variance", false).size(), c.expected);
    // Targets of 0, -5 and round(0.505) = 1 become 1: one row per non-empty partition.
    const std::size_t partitions = model.unique_partitions().size();
    for (auto count : {std::optional<std::int32_t>(0), std::optional<std::int32_t>(-5)})
        EXPECT_EQ(model.reduce_indices(count, std::nullopt, "variance", false).size(), partitions);
    EXPECT_EQ(model.reduce_indices(std::nullopt, 0.005, "variance", false).size(), partitions);
    // Method names are matched with their case, so a capital letter is enough to be refused.
    expect_message([&] { model.reduce_indices(5, std::nullopt, "Variance", true); },
                   "Unknown reduction method: Variance");
}

TEST(PELM, ReduceReturnsRawRowsInIndexOrder) {
    const Eigen::MatrixXd X = random_matrix(120, 3, 10);
    pelm::PELM model(small_config());
    model.fit(X);
    const auto idx = model.reduce_indices(40, std::nullopt, "centroid_fps", true);
    const Eigen::MatrixXd R = model.reduce(40, std::nullopt, "centroid_fps", true);
    ASSERT_EQ(R.rows(), static_cast<Eigen::Index>(idx.size()));
    std::set<std::int32_t> distinct(idx.begin(), idx.end());
    // The set drops repeats, so equal sizes mean that no row was picked twice.
    EXPECT_EQ(distinct.size(), idx.size());
    // Both calls take the same arguments and must choose the same rows in the same order, since
    // row r is looked up through idx[r].
    for (std::size_t r = 0; r < idx.size(); ++r) EXPECT_EQ(R.row(r), X.row(idx[r]));
}

TEST(PELM, WithoutKeptRowsEverythingButTheRawRowsIsTheSame) {
    const Eigen::MatrixXd X = random_matrix(150, 3, 12);
    pelm::PELM kept(small_config());
    kept.fit(X);
    pelm::PELM lean(small_config());
    // The flag has to be set before fit(), which is where the raw rows are either stored or left
    // out.
    lean.keep_rows = false;
    lean.fit(X);
    EXPECT_EQ(lean.X.size(), 0);
    EXPECT_EQ(lean.X_z, kept.X_z);
    EXPECT_EQ(lean.partition_ids, kept.partition_ids);
    EXPECT_EQ(lean.expand(50, false), kept.expand(50, false));
    EXPECT_EQ(lean.reduce_indices(40, std::nullopt, "variance", false),
              kept.reduce_indices(40, std::nullopt, "variance", false));
    // Only the queries that return raw training rows need them.
    EXPECT_THROW(lean.reduce(40, std::nullopt, "variance", false), std::logic_error);
    EXPECT_THROW(lean.augment(10, false), std::logic_error);
    // Putting the matrix back by hand is enough for augment() to work, so the raw rows were all it
    // lacked.
    lean.X = X;
    EXPECT_EQ(lean.augment(10, false), kept.augment(10, false));
}

TEST(PELM, ExpandDrawsRawUnitsReproduciblyAndAugmentPrependsTrainingRows) {
    const Eigen::MatrixXd X = random_matrix(200, 3, 11);
    pelm::PELM model(small_config());
    model.fit(X);
    const Eigen::MatrixXd E = model.expand(300, false);
    EXPECT_EQ(E.cols(), 3);
    // The requested count is a target: anything from 290 to 300 rows passes, and the checks below
    // therefore use E.rows() instead of 300.
    EXPECT_GE(E.rows(), 290);
    EXPECT_LE(E.rows(), 300);
    // A second call on the same model must return the same rows, so expand() may not carry its
    // random stream on from one call to the next.
    EXPECT_EQ(model.expand(300, false, 0.5f, "copula", true, 99), E);  // extra arguments unused
    // Synthetic rows live in raw units: column means follow the training data.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(E.col(j).mean(), X.col(j).mean(), 0.5 * (1.0 + j));
    // Asks for 300 synthetic rows on top of the training rows, not 300 in total. The draw matches
    // the earlier expand(300, false), which lets the bottom block be compared with E.
    const Eigen::MatrixXd A = model.augment(300, false);
    ASSERT_EQ(A.rows(), 200 + E.rows());
    EXPECT_EQ(A.topRows(200), X);
    EXPECT_EQ(A.bottomRows(E.rows()), E);
}

TEST(PELM, NoveltyIsZeroOnTrainingRowsAndPositiveElsewhere) {
    const Eigen::MatrixXd X = random_matrix(600, 2, 12);  // more than two blocks of 256
    pelm::PELM model(small_config());
    model.fit(X);
    const Eigen::VectorXd on_train = model.compute_novelty(X);
    // The comparison is with exact zero, so no tolerance hides a rounding difference between a
    // queried row and its training row.
    EXPECT_EQ(on_train.maxCoeff(), 0.0);
    Eigen::MatrixXd far(1, 2);
    // The columns have deviations of about 1 and 2, which puts this point roughly 1000 and 500
    // deviations out, far beyond what the threshold of 10 needs.
    far << 1e3, -1e3;
    EXPECT_GT(model.compute_novelty(far)(0), 10.0);
}

TEST(PELM, ResultsDoNotDependOnThreadCount) {
    const Eigen::MatrixXd X = random_matrix(3000, 5, 13);
    Eigen::VectorXd y = X.col(0).array().sin() + X.col(1).array() * X.col(2).array();
    // The two configurations differ in n_threads alone. Results are compared exactly, so neither
    // the order of floating-point sums nor the random draws may depend on how work is divided.
    pelm::PELMConfig c1 = small_config(1), c4 = small_config(4);
    c1.max_leaves = c4.max_leaves = 50;
    c1.min_samples_leaf = c4.min_samples_leaf = 20;
    c1.y_weight = c4.y_weight = 0.2f;
    pelm::PELM a(c1), b(c4);
    a.fit(X, y);
    b.fit(X, y);
    EXPECT_EQ(a.partition_ids, b.partition_ids);
    EXPECT_EQ(a.reduce_indices(std::nullopt, 0.5, "variance", true),
              b.reduce_indices(std::nullopt, 0.5, "variance", true));
    EXPECT_EQ(a.expand(2000, true), b.expand(2000, true));
    // Refitting both models repeats the comparison on a path that starts from already fitted
    // state.
    a.refit(y.array().square(), 0.3);
    b.refit(y.array().square(), 0.3);
    EXPECT_EQ(a.partition_ids, b.partition_ids);
    EXPECT_EQ(a.expand(500, true), b.expand(500, true));
}

TEST(PELM, RecommendParamsAndParsers) {
    // The matrix is created without setting its values, so the recommendation may depend on
    // nothing but its shape.
    EXPECT_EQ(pelm::PELM::recommend_params(Eigen::MatrixXd(10000, 5)), std::make_pair(112, 133));
    EXPECT_EQ(pelm::PELM::parse_reduction_method("stratified"), pelm::ReductionMethod::Stratified);
    EXPECT_EQ(pelm::PELM::parse_generation_strategy("laplace"), pelm::GenerationStrategy::Laplace);
    expect_message([] { pelm::PELM::parse_generation_strategy("Gauss"); },
                   "Unknown generation strategy: Gauss");
}

TEST(PELM, TreeParamsComeFromTheConfigOrWithAutoTuneFromTheDataSize) {
    pelm::PELMConfig c = small_config();
    c.split_strategy = pelm::RandomPerFeature;
    c.random_state = -5;
    const pelm::TreeParams given = pelm::PELM::tree_params(c, 10000, 5);
    EXPECT_EQ(std::make_tuple(given.max_depth, given.max_leaves, given.min_samples_leaf, given.n_bins,
                              given.split_strategy, given.random_state),
              std::make_tuple(6, 8, 10, 16, pelm::RandomPerFeature, -5));
    // Auto-tuning replaces two fields here: max_leaves goes from 8 to 112 and min_samples_leaf
    // from 10 to 133. Depth, bins, split strategy and the negative seed still come from the
    // configuration.
    c.auto_tune = true;
    const pelm::TreeParams tuned = pelm::PELM::tree_params(c, 10000, 5);
    EXPECT_EQ(std::make_tuple(tuned.max_depth, tuned.max_leaves, tuned.min_samples_leaf, tuned.n_bins,
                              tuned.split_strategy, tuned.random_state),
              std::make_tuple(6, 112, 133, 16, pelm::RandomPerFeature, -5));

    // A fit grows its tree by them: auto-tuned, every partition of 300 rows
    // in 2 columns holds at least the tuned 53 rows, which the configured
    // leaf minimum of 10 does not ensure.
    const Eigen::MatrixXd X = random_matrix(300, 2, 5);
    // Fits a fresh model and returns its smallest partition size. The search starts at 300, the
    // row count, which no partition can exceed.
    const auto smallest = [&](const pelm::PELMConfig& config) {
        pelm::PELM model(config);
        model.fit(X);
        int least = 300;
        for (const auto& p : model.get_partitions()) least = std::min(least, p.size);
        return least;
    };
    // The two checks below rest on this 53, so the test stops here if the tuning rule gives
    // another number. A minimum of 53 leaves room for at most five partitions of 300 rows, as six
    // would need 318.
    ASSERT_EQ(pelm::PELM::tree_params(c, 300, 2).min_samples_leaf, 53);
    // Shows that the configured minimum really yields a smaller partition on this data; otherwise
    // the next check would prove nothing about the tuning.
    EXPECT_LT(smallest(small_config()), 53);
    EXPECT_GE(smallest(c), 53);
}

TEST(PELM, CopyAnswersLikeTheOriginalAndSharesNoState) {
    using geometry_queries::expect_same_queries;
    using geometry_queries::same_bits;
    const Eigen::MatrixXd X = random_matrix(400, 4, 21);
    const Eigen::MatrixXd X_new = random_matrix(60, 4, 22);
    Eigen::VectorXd y(400), y2(400);
    for (int i = 0; i < 400; ++i) {
        y(i) = std::sin(X(i, 0)) + X(i, 1);
        y2(i) = X(i, 0) > 3.0 ? 100.0 * X(i, 2) : 0.0;
    }
    // Each generator kind keeps different fitted records.
    for (const pelm::GenerationStrategy strategy :
         {pelm::Auto, pelm::Epanechnikov, pelm::UnivariateCopula, pelm::Laplace, pelm::SimplexMixup}) {
        // Adds the strategy's number to any failure inside the loop, since the same checks run for
        // each of the five.
        SCOPED_TRACE(static_cast<int>(strategy));
        pelm::PELMConfig config = small_config(2);
        config.generation_strategy = strategy;
        config.y_weight = 0.3f;
        pelm::PELM original(config);
        original.fit(X, y);

        pelm::PELM copy(original);
        expect_same_queries(original, copy, X_new);

        // Refitting the original against another label moves its partitions
        // and leaves the copy answering as before.
        const Eigen::VectorXi ids = copy.partition_ids;
        // Ids and rows are saved by value before the original is refitted, so storage shared by
        // the two models would show up as a difference afterwards.
        const Eigen::MatrixXd drawn = copy.expand(300, true);
        original.refit(y2, 0.9);
        // The partitions must really have moved, or an unchanged copy would say nothing about
        // shared state.
        ASSERT_NE(original.partition_ids, ids);
        EXPECT_EQ(copy.partition_ids, ids);
        // Drawing again also covers the generator records, which the ids alone would not test.
        EXPECT_TRUE(same_bits(copy.expand(300, true), drawn));
        // The same refit brings the copy along.
        copy.refit(y2, 0.9);
        // Agreement after the same refit shows that the copy carries what refitting needs, not
        // just what the queries read.
        expect_same_queries(original, copy, X_new);

        // Assignment replaces every fitted part of the target.
        pelm::PELM assigned(config);
        // The target is first fitted to 100 rows of 2 columns, while the source has 400 rows of 4,
        // so a part left over from the old fit would have the wrong size or values.
        assigned.fit(random_matrix(100, 2, 23));
        assigned = original;
        expect_same_queries(original, assigned, X_new);
    }
}

}  // namespace
