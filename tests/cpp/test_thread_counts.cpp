// Whole fits and predictions on 1, 2 and 4 engine threads: every result must
// be the same bit for bit. The fits go through every parallel step: the noise
// scan (n >= 500), the reduction, the expander (n below min_train_samples),
// the plain path, and prediction over several row blocks. Tree nodes of
// enough cells fill their histograms on several threads, so the trees are
// also compared alone and inside fits on larger data.

#include <gtest/gtest.h>

#include "regression_data.h"

#include <string>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "pelm/batch_split_search.h"
#include "pelm/binner.h"
#include "pelm/parallel.h"
#include "pelm/tree_grower.h"
#include "pelm/pcg64.h"

namespace {

using ostrel::OstrelConfig;

// Declared first in each test, so its destructor runs on every way out of the body, including the
// early return of a failed ASSERT. Without it, the 4 threads of the last loop pass would stay set
// for whatever test runs next in the process.
struct RestoreThreads {
    ~RestoreThreads() { pelm::set_num_threads(0); }
};

// Everything a fit leaves that a caller can see, and predictions on new rows.
struct Outcome {
    Eigen::VectorXd train_predictions;
    Eigen::MatrixXd prediction;
    Eigen::MatrixXd X_z;
    Eigen::VectorXi partition_ids;
    double init_noise = 0.0, last_noise = 0.0;
    int n_init_reduced = 0;
    // Only the number of learners is kept. Their contents are compared indirectly, through the
    // training predictions and the predictions on new rows.
    std::size_t learners = 0;
};

// Every comparison is exact, with no tolerance: a sum added in another order on another thread
// count may differ in its last bit, and that is what must show up. The matrices go through
// EXPECT_TRUE, so a failure prints the label and not the values. A NaN on both sides also counts
// as a difference, because NaN is unequal to itself.
void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_TRUE(a.train_predictions == b.train_predictions) << what;
    EXPECT_TRUE(a.prediction == b.prediction) << what;
    EXPECT_TRUE(a.X_z == b.X_z) << what;
    EXPECT_TRUE(a.partition_ids == b.partition_ids) << what;
    EXPECT_EQ(a.init_noise, b.init_noise) << what;
    EXPECT_EQ(a.last_noise, b.last_noise) << what;
    EXPECT_EQ(a.n_init_reduced, b.n_init_reduced) << what;
    EXPECT_EQ(a.learners, b.learners) << what;
}

// A template, because the regressor and the classifier are separate types with the same accessors.
// The results are copied into the Outcome's own members, so they outlive the estimator, which is
// destroyed before the next thread count is tried. Prediction happens here too, and therefore runs
// on the thread count that was set for the fit.
template <typename Estimator>
Outcome outcome_of(const Estimator& e, const Eigen::MatrixXd& rows) {
    Outcome o;
    o.train_predictions = e.train_predictions();
    o.X_z = e.X_z();
    o.partition_ids = e.partition_ids();
    o.init_noise = e.init_noise_modulation();
    o.last_noise = e.last_noise_modulation();
    o.n_init_reduced = e.n_init_reduced();
    o.learners = e.learners().size();
    o.prediction = e.predict_raw(rows);
    return o;
}

// 45 rounds at an interval of 15 span three intervals while keeping the fits short. The 2500
// minimum lies above the 1800 and 1500 training rows of the two tests that use this configuration
// without changing its rounds.
OstrelConfig short_config() {
    OstrelConfig c;
    c.n_rounds = 45;
    c.refit_interval = 15;
    c.n_bins = 32;
    c.min_train_samples = 2500;
    return c;
}

TEST(ThreadCounts, RegressorAndClassifierFitsAndPredictions) {
    RestoreThreads restore;
    const test_data::Data train = test_data::make_data(1800, 6, 5);
    const test_data::Data test = test_data::make_data(1100, 6, 6);  // five row blocks
    Eigen::VectorXd labels(train.y.size());
    for (Eigen::Index i = 0; i < labels.size(); ++i) labels[i] = train.y[i] > 0.3 ? 1.0 : 0.0;

    struct Variant {
        std::string name;
        OstrelConfig config;
        bool classify;
    };
    std::vector<Variant> variants;
    variants.push_back({"geometry regressor", short_config(), false});
    OstrelConfig plain = short_config();
    // Equal to the six columns of the training data. The other variants leave this setting at its
    // default.
    plain.d_geom_threshold = 6;
    variants.push_back({"plain regressor", plain, false});
    OstrelConfig stratified = short_config();
    stratified.reduce_method = "stratified";
    stratified.syn_partition_correct = true;
    stratified.residual_correct_lambda = 0.5;
    variants.push_back({"stratified, corrected", stratified, false});
    variants.push_back({"geometry classifier", short_config(), true});

    for (const Variant& v : variants) {
        // One reference per variant, filled by the run on 1 thread. That count has to stay first
        // in the list, since the later passes compare against what it stored.
        Outcome reference;
        for (int threads : {1, 2, 4}) {
            pelm::set_num_threads(threads);
            Outcome got;
            if (v.classify) {
                ostrel::OstrelClassifier e(v.config);
                e.fit_boosting(train.X, labels);
                got = outcome_of(e, test.X);
            } else {
                ostrel::OstrelRegressor e(v.config);
                e.fit_boosting(train.X, train.y);
                got = outcome_of(e, test.X);
            }
            if (threads == 1) {
                reference = got;
                // Two fits without any learner would agree trivially, so the reference must have
                // grown something before the comparisons mean anything.
                ASSERT_GT(reference.learners, 0u) << v.name;
            } else {
                expect_same(reference, got, v.name + ", " + std::to_string(threads) + " threads");
            }
        }
    }
}

TEST(ThreadCounts, MulticlassFitsAndPredictions) {
    RestoreThreads restore;
    const int n = 1500, d = 5, K = 3;
    const test_data::Data data = test_data::make_data(n, d, 8);
    Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(n, K);
    // One-hot rows from two cuts of the target: below -0.5 is class 0, from -0.5 up to but not
    // including 0.8 is class 1, the rest is class 2. A target of exactly 0.8 gives the row 0, 0,
    // 1.
    for (int i = 0; i < n; ++i) Y(i, data.y[i] < -0.5 ? 0 : (data.y[i] < 0.8 ? 1 : 2)) = 1.0;
    const test_data::Data test = test_data::make_data(700, d, 9);
    Eigen::MatrixXd reference_raw, reference_train;
    for (int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        ostrel::OstrelMulticlassClassifier e(short_config());
        e.fit(data.X, Y, Eigen::VectorXd::Ones(K));
        const Eigen::MatrixXd raw = e.predict_raw_multi(test.X);
        if (threads == 1) {
            reference_raw = raw;
            reference_train = e.train_predictions_multi();
            continue;
        }
        EXPECT_TRUE(raw == reference_raw) << threads;
        EXPECT_TRUE(e.train_predictions_multi() == reference_train) << threads;
    }
}

// The node counts are compared first, so the loop below can index both trees with the same i.
// Thresholds, leaf values, importances and covers must match exactly, not within a tolerance.
bool same_trees(const pelm::PartitionTree& a, const pelm::PartitionTree& b) {
    if (a.nodes().size() != b.nodes().size() || a.n_leaves() != b.n_leaves() ||
        a.feature_importances() != b.feature_importances() || a.covers() != b.covers())
        return false;
    for (std::size_t i = 0; i < a.nodes().size(); ++i) {
        const pelm::TreeNode& p = a.nodes()[i];
        const pelm::TreeNode& q = b.nodes()[i];
        if (p.feature != q.feature || p.threshold != q.threshold || p.is_binary != q.is_binary ||
            p.left != q.left || p.is_leaf != q.is_leaf || p.leaf_id != q.leaf_id || p.value != q.value)
            return false;
    }
    return true;
}

TEST(ThreadCounts, TreesWithHistogramsOnSeveralThreads) {
    RestoreThreads restore;
    // 9 features split into uneven blocks on 2 and 4 threads; the root and
    // the first level hold enough cells for their histograms to go parallel.
    const int d = 9;
    // The 100 extra rows more than make up for the row fraction lost in the division, so n * d
    // exceeds twice the parallel limit. However the root splits, the larger child then still holds
    // more cells than the limit.
    const int n = static_cast<int>(2 * pelm::kParallelHistogramCells / d) + 100;
    const test_data::Data data = test_data::make_data(n, d, 21);
    pelm::Binner binner;
    binner.fit(data.X, 64);
    const pelm::BinCodes codes = binner.transform(data.X);
    std::vector<std::int32_t> features(d);
    for (int j = 0; j < d; ++j) features[static_cast<std::size_t>(j)] = j;
    pelm::Pcg64 rng(3);
    Eigen::VectorXd weights(n);
    // Rows 0, 11, 22 and so on weigh nothing. The weights are drawn once, before the loops, so
    // every thread count sees the same ones.
    for (int i = 0; i < n; ++i) weights[i] = i % 11 == 0 ? 0.0 : rng.uniform(0.1, 2.0);

    // Both histogram rules: with subtraction the root holds several row
    // chunks, summed on the threads and added in chunk order.
    for (const pelm::HistogramRule rule : {pelm::HistogramRule::Direct, pelm::HistogramRule::Subtract})
    for (const pelm::SplitStrategy strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
        for (const bool weighted : {false, true}) {
            pelm::TreeParams config;
            config.histograms = rule;
            config.max_leaves = 40;
            config.max_depth = 7;
            config.min_samples_leaf = 30;
            config.n_bins = 64;
            config.split_strategy = strategy;
            pelm::PartitionTree reference;
            Eigen::VectorXi reference_leaves;
            for (const int threads : {1, 2, 4}) {
                pelm::set_num_threads(threads);
                // A new grower is built from the same parameters for each thread count, so no
                // state carries over from one run to the next, which matters for the random
                // strategy.
                pelm::GrownTree grown = pelm::TreeGrower(config).grow(data.X, codes, features, {}, data.y,
                                                                      binner.edges, weighted ? &weights : nullptr);
                const pelm::PartitionTree& tree = grown.tree;
                const Eigen::VectorXi& leaves = grown.leaf_of_row;
                const std::string what = std::string(weighted ? "weighted" : "unit") + " rows, strategy " +
                                         std::to_string(strategy) + ", rule " +
                                         std::to_string(static_cast<int>(rule)) + ", " + std::to_string(threads) +
                                         " threads";
                if (threads == 1) {
                    // More than half of the 40 leaves allowed, so the comparison covers many
                    // splits and not a stump.
                    ASSERT_GT(tree.n_leaves(), 20) << what;
                    // A copy is needed: `tree` refers into `grown`, which ends with this pass.
                    reference = tree;
                    reference_leaves = leaves;
                    continue;
                }
                EXPECT_TRUE(same_trees(reference, tree)) << what;
                EXPECT_TRUE(reference_leaves == leaves) << what;
            }
        }
    }
}

TEST(ThreadCounts, PlainFitsWithParallelHistograms) {
    RestoreThreads restore;
    // Enough rows for the root's histograms to go parallel.
    const int d = 6;
    // Just above the parallel limit, half the size used in the tree test, because whole fits are
    // repeated here.
    const int n = static_cast<int>(pelm::kParallelHistogramCells / d) + 500;
    const test_data::Data train = test_data::make_data(n, d, 31);
    const test_data::Data test = test_data::make_data(900, d, 32);
    Eigen::VectorXd weights(n);
    // Weights cycle through 0.5, 1.5, 2.5 and 3.5, none of them zero.
    for (int i = 0; i < n; ++i) weights[i] = 0.5 + (i % 4);
    OstrelConfig plain = short_config();
    plain.n_rounds = 8;
    plain.d_geom_threshold = d;

    Eigen::VectorXd ref_unit, ref_weighted, ref_train;
    for (const int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        ostrel::OstrelRegressor unit(plain);
        unit.fit_boosting(train.X, train.y);
        ostrel::OstrelRegressor weighted(plain);
        weighted.fit_boosting(train.X, train.y, &weights);
        const Eigen::VectorXd p_unit = unit.predict_raw(test.X);
        const Eigen::VectorXd p_weighted = weighted.predict_raw(test.X);
        if (threads == 1) {
            ref_unit = p_unit;
            ref_weighted = p_weighted;
            ref_train = unit.train_predictions();
            // If the weights had no effect, the weighted fit would only repeat the unit one.
            // Checking this on 1 thread is enough, as the other counts must reproduce both
            // results.
            ASSERT_FALSE(ref_unit == ref_weighted);
            continue;
        }
        EXPECT_TRUE(p_unit == ref_unit) << threads;
        EXPECT_TRUE(p_weighted == ref_weighted) << threads;
        EXPECT_TRUE(unit.train_predictions() == ref_train) << threads;
    }
}

}  // namespace
