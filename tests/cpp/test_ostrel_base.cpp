/*
 * Checks the boosting estimators from the parts up: the shuffled first training block, the losses'
 * starting scores, gradients and targets, then whole fits on the plain path, their stored
 * learners, and the inputs a fit refuses. Fits begin with a small configuration and seeded
 * synthetic data, so a rerun sees the same numbers. A recording regressor keeps the gradients and
 * scores of each round, which lets a test regrow one round's tree or compare the loop's running
 * scores with prediction. Many comparisons are exact, so expected values are summed in the same
 * order as the fit sums them. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "recording_regressor.h"

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <tuple>
#include <stdexcept>
#include <vector>

#include "ostrel/absolute_error_loss.h"
#include "ostrel/class_priors.h"
#include "ostrel/classifier.h"
#include "ostrel/config_choices.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/squared_error_loss.h"
#include "ostrel/regressor.h"
#include "ostrel/training_block.h"
#include "pelm/lcg64.h"
#include "pelm/pcg64.h"
#include "pelm/tree_grower.h"

namespace {

using ostrel::OstrelClassifier;
using ostrel::OstrelConfig;
using ostrel::OstrelRegressor;

// The geometry threshold of 100 lies far above the two to four columns used here, which keeps
// these fits on the plain path. A test that wants the geometry path must lower it below the column
// count.
OstrelConfig plain_config(int rounds = 20) {
    OstrelConfig c;
    c.n_rounds = rounds;
    c.d_geom_threshold = 100;
    c.n_bins = 16;
    return c;
}

struct Data {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

// Needs d >= 2, since the target reads columns 0 and 1; further columns carry no signal. X is
// drawn column by column before the target noise, all from one generator, so changing the loop
// order changes the data of every test that uses it.
Data make_data(int n, int d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Data data{Eigen::MatrixXd(n, d), Eigen::VectorXd(n)};
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) data.X(i, j) = rng.uniform(-2.0, 2.0);
    for (int i = 0; i < n; ++i) {
        data.y[i] = std::sin(data.X(i, 0)) + 0.5 * data.X(i, 1) * data.X(i, 1) + 0.1 * rng.uniform();
    }
    return data;
}


using testing_support::RecordingRegressor;

TEST(TrainingBlock, BlockCountsAndShuffle) {
    const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(10, 1);
    // Each target equals its row index, so the targets of a block show directly which rows were
    // drawn.
    const Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(10, 0, 9);
    OstrelConfig c;
    c.sample_block_n = 3;
    ostrel::TrainingBlock b = ostrel::first_training_block(X, y, c);
    EXPECT_TRUE(b.sampling);
    // 10 rows in blocks of 3 give 10 / 3 = 3 whole blocks, the odd row being dropped from the
    // count; leaving the last block out makes it 2.
    EXPECT_EQ(b.n_blocks, 3);
    c.leave_last_block_out = true;
    EXPECT_EQ(ostrel::first_training_block(X, y, c).n_blocks, 2);
    c.sample_block_n = 9;  // 10 / 9 - 1 = 0, raised to 1
    EXPECT_EQ(ostrel::first_training_block(X, y, c).n_blocks, 1);
    // Sampling needs a block size from 1 to n - 1. A block of exactly 10 rows already counts as
    // the whole set, which must come back in its original order, not shuffled.
    for (const int off : {10, 11, 0, -1}) {
        c.sample_block_n = off;
        const ostrel::TrainingBlock whole = ostrel::first_training_block(X, y, c);
        EXPECT_FALSE(whole.sampling);
        EXPECT_EQ(whole.y, y);
    }

    // The state is seeded as s * M + I and advanced before the first draw.
    std::vector<std::int32_t> expected(10);
    std::iota(expected.begin(), expected.end(), 0);
    std::uint64_t state = pelm::sign_extend(42) * pelm::kLcgMultiplier + pelm::kLcgIncrement;
    // A forward Fisher-Yates shuffle: step i swaps position i with one of the 10 - i positions
    // from i onwards. The last position has no choice left, so ten rows take nine draws.
    for (std::size_t i = 0; i + 1 < 10; ++i) {
        state = state * pelm::kLcgMultiplier + pelm::kLcgIncrement;
        // The shift keeps the top 31 bits of the 64-bit state, and the remainder maps them to an
        // offset in 0..9-i.
        std::swap(expected[i], expected[i + (state >> 33) % (10 - i)]);
    }
    EXPECT_EQ(b.order, expected);
    ASSERT_EQ(b.y.size(), 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(b.y[k], expected[static_cast<std::size_t>(k)]);
}

TEST(Losses, RegressorStartsAndGradients) {
    const ostrel::AbsoluteErrorLoss absolute;
    // With an even count the start is the upper of the two middle values, not their average: 1, 2,
    // 3, 4 gives 3, where the squared loss below gives 2.5.
    EXPECT_EQ(absolute.initial_prediction((Eigen::VectorXd(4) << 4, 1, 3, 2).finished()), 3.0);
    EXPECT_EQ(absolute.initial_prediction((Eigen::VectorXd(3) << 9, 1, 5).finished()), 5.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Targets come first and scores second; the result is the sign of target minus score: 2 - 1
    // gives 1, 1 - 1 gives 0, 5 - 7 gives -1. A NaN target stays NaN instead of turning into one
    // of the signs.
    const Eigen::VectorXd g = absolute.gradients((Eigen::VectorXd(4) << 2, 1, 5, nan).finished(),
                                                 (Eigen::VectorXd(4) << 1, 1, 7, 0).finished());
    EXPECT_EQ(g[0], 1.0);
    EXPECT_EQ(g[1], 0.0);
    EXPECT_EQ(g[2], -1.0);
    EXPECT_TRUE(std::isnan(g[3]));
    // NaN targets never break the median selection.
    EXPECT_EQ(absolute.initial_prediction((Eigen::VectorXd(3) << nan, 1, 2).finished()), 2.0);

    const ostrel::SquaredErrorLoss squared;
    EXPECT_EQ(squared.initial_prediction((Eigen::VectorXd(4) << 4, 1, 3, 2).finished()), 2.5);
    EXPECT_EQ(squared.gradients((Eigen::VectorXd(1) << 2).finished(), (Eigen::VectorXd(1) << 0.5).finished())[0],
              1.5);
    const Eigen::VectorXd F = (Eigen::VectorXd(2) << 0.5, -1).finished();
    const Eigen::VectorXd gg = (Eigen::VectorXd(2) << 1, 2).finished();
    // Targets add the gradient back to the score: 1 + 0.5 = 1.5 and 2 - 1 = 1.
    EXPECT_EQ(squared.targets(gg, F), (Eigen::VectorXd(2) << 1.5, 1).finished());
    EXPECT_FALSE(squared.has_hessians());
    EXPECT_FALSE(absolute.has_hessians());
}

TEST(Losses, RegressorPicksItsLossByExactName) {
    // The configuration reads the name leniently: only "absolute_error" is
    // the absolute loss; the strict lookup knows the two names alone.
    const struct {
        const char* name;
        ostrel::RegressionLoss lenient;
        // Whether the strict lookup returns a value; the lenient reading yields a loss for unknown
        // names too.
        bool known;
    } cases[] = {{"absolute_error", ostrel::RegressionLoss::AbsoluteError, true},
                 {"squared_error", ostrel::RegressionLoss::SquaredError, true},
                 {"Absolute_error", ostrel::RegressionLoss::SquaredError, false},
                 {"bogus", ostrel::RegressionLoss::SquaredError, false},
                 {"", ostrel::RegressionLoss::SquaredError, false}};
    const Data d = make_data(200, 2, 9);
    for (const auto& c : cases) {
        EXPECT_EQ(ostrel::regression_loss_code(c.name), c.lenient) << c.name;
        EXPECT_EQ(ostrel::find_regression_loss(c.name).has_value(), c.known) << c.name;
        // The fit starts from the loss's start: the median for the absolute
        // loss, the mean otherwise.
        OstrelConfig cfg = plain_config(0);
        // With zero rounds the base prediction is the whole model, so it shows which loss the fit
        // really used.
        cfg.loss = c.name;
        OstrelRegressor reg(cfg);
        reg.fit_boosting(d.X, d.y);
        const double expected = c.lenient == ostrel::RegressionLoss::AbsoluteError
                                    ? ostrel::AbsoluteErrorLoss().initial_prediction(d.y)
                                    : ostrel::SquaredErrorLoss().initial_prediction(d.y);
        EXPECT_EQ(reg.base_prediction(), expected) << c.name;
    }
}

TEST(Losses, ClassifierStartsGradientsAndMapping) {
    const ostrel::LogisticLoss clf(1.0);
    const double high = clf.initial_prediction(Eigen::VectorXd::Ones(5));
    // A share of 1 would give an infinite logit, so it is clamped to 0.9999999. The expected value
    // repeats 1.0 - 0.9999999 instead of 1e-7, because the two differ slightly in floating point
    // and the comparison is exact.
    EXPECT_EQ(high, std::log(0.9999999 / (1.0 - 0.9999999)));
    EXPECT_NEAR(high, 16.118, 1e-3);
    const double low = clf.initial_prediction(Eigen::VectorXd::Zero(5));
    EXPECT_EQ(low, std::log(1e-7 / (1.0 - 1e-7)));
    EXPECT_NEAR(low, -16.118, 1e-3);
    EXPECT_EQ(clf.initial_prediction((Eigen::VectorXd(4) << 1, 0, 0, 0).finished()), std::log(0.25 / 0.75));

    const ostrel::LogisticLoss weighted(3.0);
    const double F_quarter = std::log(0.25 / 0.75);  // sigma = 0.25
    // The weight of 3 scales the positive sample alone: 3 * (1 - 0.25) = 2.25, while the negative
    // one stays at 0 - 0.25 = -0.25.
    const Eigen::VectorXd g =
        weighted.gradients((Eigen::VectorXd(2) << 1, 0).finished(), Eigen::VectorXd::Constant(2, F_quarter));
    EXPECT_NEAR(g[0], 2.25, 1e-12);
    EXPECT_NEAR(g[1], -0.25, 1e-12);
    const ostrel::LogisticLoss nan_weight(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(nan_weight.gradients(Eigen::VectorXd::Ones(1), Eigen::VectorXd::Zero(1))[0]));
    // Here the gradient is added to the probability, not to the raw score: 0.5 + sigmoid(0) = 1.
    const Eigen::VectorXd t = clf.targets((Eigen::VectorXd(1) << 0.5).finished(), Eigen::VectorXd::Zero(1));
    EXPECT_EQ(t[0], 1.0);
    // exp(1000) overflows a double, so the result must be a plain 0 and not a NaN.
    EXPECT_EQ(ostrel::sigmoid(-1000.0), 0.0);
}

// A NaN share is clamped where each estimator has always put it: the binary
// classifier's start to the upper clamp, a class prior to the lower one.
// Both are reachable through a fit: labels are not checked for NaN.
TEST(Losses, NanSharesKeepTheirEstimatorsClamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double upper = std::log(0.9999999 / (1.0 - 0.9999999));
    const double lower = std::log(1e-7 / (1.0 - 1e-7));
    EXPECT_EQ(ostrel::class_prior_logit(nan, ostrel::NanShare::Upper), upper);
    EXPECT_EQ(ostrel::class_prior_logit(nan, ostrel::NanShare::Lower), lower);
    EXPECT_EQ(ostrel::class_prior_logit(nan), lower);

    const Data d = make_data(60, 2, 4);
    Eigen::VectorXd labels = (d.y.array() > d.y.mean()).cast<double>();
    // One NaN label is enough to make the whole share of positives NaN.
    labels[7] = nan;
    OstrelClassifier clf(plain_config(0));
    clf.fit_boosting(d.X, labels);
    EXPECT_EQ(clf.base_prediction(), upper);

    Eigen::MatrixXd Y(60, 2);
    Y.col(0) = labels;
    // 1 - NaN is NaN as well, so both classes have a NaN share and both priors land on the lower
    // clamp.
    Y.col(1) = 1.0 - Y.col(0).array();
    ostrel::FitOptions plain;
    plain.plain = true;
    ostrel::OstrelMulticlassClassifier multi(plain_config(0));
    multi.fit(d.X, Y, Eigen::Vector2d::Ones(), nullptr, plain);
    EXPECT_EQ(multi.class_base_predictions()[0], lower);
    EXPECT_EQ(multi.class_base_predictions()[1], lower);
}

TEST(Losses, ClassifierLabelAtZeroScoreIsOne) {
    // A single-class fit with zero rounds predicts exactly base_prediction; a
    // balanced set starts at log(1) = 0.
    Data d = make_data(40, 2, 3);
    for (int i = 0; i < 40; ++i) d.y[i] = i % 2;
    OstrelClassifier clf(plain_config(0));
    clf.fit_boosting(d.X, d.y);
    EXPECT_EQ(clf.base_prediction(), 0.0);
    // Score 0 is probability 0.5, and the tie goes to class 1: the cutoff includes its boundary.
    EXPECT_EQ(clf.predict(d.X), Eigen::VectorXi::Ones(40));
    const Eigen::MatrixXd p = clf.predict_proba(d.X);
    EXPECT_EQ(p(0, 0), 0.5);
    EXPECT_EQ(p(0, 1), 0.5);
}

TEST(PlainBoosting, FitsStoresLearnersAndLeavesGeometryStateAlone) {
    const Data d = make_data(300, 3, 1);
    RecordingRegressor reg(plain_config(25));
    reg.fit_boosting(d.X, d.y);
    EXPECT_TRUE(reg.is_fitted());
    EXPECT_EQ(reg.learners().size(), 25u);
    // -1 stands for no convergence round; the plain path also leaves the traces and the history
    // empty.
    EXPECT_EQ(reg.convergence_round(), -1);
    EXPECT_TRUE(reg.rho_trace().empty());
    EXPECT_TRUE(reg.yw_eff_trace().empty());
    EXPECT_TRUE(reg.convergence_history().empty());
    EXPECT_EQ(reg.n_train(), 300);
    EXPECT_EQ(reg.n_init_reduced(), 0);
    EXPECT_EQ(reg.last_noise_modulation(), 1.0);
    EXPECT_EQ(reg.X_z().size(), 0);
    EXPECT_FALSE(reg.model());
    EXPECT_THROW(reg.to_z(d.X), std::runtime_error);
    EXPECT_THROW(reg.apply(d.X), std::runtime_error);
    // A plain loop in row order, because the equality is exact and Eigen's mean() may add the
    // values in another order and differ in the last bit.
    double sum = 0.0;
    for (int i = 0; i < 300; ++i) sum += d.y[i];
    EXPECT_EQ(reg.base_prediction(), sum / 300.0);
    // Every learner bins by the estimator's edges, stored once by the
    // estimator (no copy in the tree), with the configured shrinkage.
    EXPECT_EQ(reg.bin_edges(), reg.binner().edges);
    EXPECT_TRUE(reg.learners()[3].tree.binning().edges.empty());
    EXPECT_EQ(reg.learners()[3].tree.binning().features, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(reg.learners()[3].features, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(reg.learners()[3].learning_rate, 0.2);

    // The loop's incremental scores equal prediction from the learners so far,
    // bit for bit.
    EXPECT_EQ(reg.calls.back().F, reg.predict_from_trees(d.X, 24));
    EXPECT_EQ(reg.predict_from_trees(d.X, 0), Eigen::VectorXd::Constant(300, reg.base_prediction()));
    // A negative count, or one beyond the 25 stored learners, means the full model; 0 means the
    // base prediction alone.
    EXPECT_EQ(reg.predict_from_trees(d.X, -1), reg.predict_raw(d.X));
    EXPECT_EQ(reg.predict_from_trees(d.X, 1000), reg.predict_raw(d.X));

    // Boosting reduces the training error.
    const double start = (d.y.array() - d.y.mean()).square().mean();
    const double end = (d.y - reg.predict(d.X)).array().square().mean();
    EXPECT_LT(end, 0.3 * start);
}

TEST(PlainBoosting, EqualInputsGiveBitIdenticalPredictionsAndSeedsMatter) {
    const Data d = make_data(400, 4, 2);
    OstrelRegressor a(plain_config(30));
    OstrelRegressor b(plain_config(30));
    a.fit_boosting(d.X, d.y);
    b.fit_boosting(d.X, d.y);
    EXPECT_EQ(a.predict(d.X), b.predict(d.X));
    // A second fit of the same estimator starts over.
    a.fit_boosting(d.X, d.y);
    EXPECT_EQ(a.learners().size(), 30u);
    EXPECT_EQ(a.predict(d.X), b.predict(d.X));
    OstrelConfig other = plain_config(30);
    other.random_state = 43;
    OstrelRegressor c(other);
    c.fit_boosting(d.X, d.y);
    EXPECT_NE(c.predict(d.X), b.predict(d.X));
}

TEST(PlainBoosting, RoundTreesUseTheRoundConfiguration) {
    const Data d = make_data(300, 3, 10);
    OstrelConfig c = plain_config(8);
    c.max_depth = 2;
    c.min_samples_leaf = 7;
    RecordingRegressor reg(c);
    reg.fit_boosting(d.X, d.y);
    ASSERT_EQ(reg.calls.size(), 8u);
    // Round 0 alone could not show that the seed moves with the round; round 5 must be grown with
    // 42 + 5 = 47.
    for (const int round : {0, 5}) {
        pelm::TreeParams tc;
        // 2 << 2 = 8 is twice the 4 leaves a tree of depth 2 can have, so the depth limit binds
        // before the leaf cap.
        tc.max_leaves = 2 << 2;
        tc.min_samples_leaf = 7;
        tc.max_depth = 2;
        tc.n_bins = 16;
        tc.random_state = 42 + round;
        tc.split_strategy = pelm::RandomPerFeature;
        // Regrows the tree from the recorded gradients of that round with the estimator's own
        // bins; any drift in the round's settings shows up as a different node.
        const pelm::PartitionTree t =
            pelm::TreeGrower(tc)
                .grow(d.X, reg.binner().transform(d.X), {0, 1, 2}, {}, reg.calls[static_cast<std::size_t>(round)].g,
                      reg.binner().edges)
                .tree;
        const auto& nodes = reg.learners()[static_cast<std::size_t>(round)].tree.nodes();
        ASSERT_EQ(t.nodes().size(), nodes.size());
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            EXPECT_EQ(t.nodes()[k].feature, nodes[k].feature);
            EXPECT_EQ(t.nodes()[k].threshold, nodes[k].threshold);
            EXPECT_EQ(t.nodes()[k].value, nodes[k].value);
        }
    }
}

TEST(PlainBoosting, LearnerRatesAreEachLearnersOwn) {
    const Data d = make_data(200, 2, 4);
    OstrelRegressor reg(plain_config(3));
    reg.fit_boosting(d.X, d.y);
    ostrel::FittedModel m = reg.fitted_model();
    // One learner gets a rate unlike the others' 0.2, so a prediction that applied a single shared
    // rate would no longer match the sum below.
    m.learners[1].learning_rate = 0.7;
    reg.restore(std::move(m));
    Eigen::VectorXd expected = Eigen::VectorXd::Constant(200, reg.base_prediction());
    for (const auto& learner : reg.learners()) expected += learner.learning_rate * learner.tree.predict(d.X);
    EXPECT_EQ(reg.predict_raw(d.X), expected);
}

TEST(PlainBoosting, IndicatorColumnsSplitAndConstantColumnsNever) {
    Data d = make_data(300, 3, 5);
    for (int i = 0; i < 300; ++i) {
        d.X(i, 1) = i % 2;
        d.y[i] += 3.0 * d.X(i, 1);  // the strongest signal, on a 0/1 column
    }
    OstrelRegressor reg(plain_config(20));
    reg.fit_boosting(d.X, d.y);
    const std::vector<double> imp = reg.feature_importances();
    ASSERT_EQ(imp.size(), 3u);
    EXPECT_GT(imp[1], imp[0]);
    EXPECT_GT(imp[1], imp[2]);
    // The indicator splits at its midpoint, which routes exactly its two codes.
    bool split_on_indicator = false;
    for (const auto& learner : reg.learners())
        for (const auto& node : learner.tree.nodes())
            if (!node.is_leaf && node.feature == 1) {
                EXPECT_EQ(node.threshold, 0.5);
                split_on_indicator = true;
            }
    // Without this check the threshold test above would pass even if no tree ever split on the
    // indicator.
    EXPECT_TRUE(split_on_indicator);

    // Constant columns offer no split, so the total importance is zero; the result must be zeros,
    // not NaN from dividing by that total. The refit also replaces the earlier learners.
    d.X.setConstant(1.5);
    reg.fit_boosting(d.X, d.y);
    EXPECT_EQ(reg.feature_importances(), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(OstrelRegressor(plain_config()).feature_importances().empty());
}

TEST(PlainBoosting, BlockSamplingTrainsOnTheFirstBlock) {
    const Data d = make_data(100, 2, 6);
    OstrelConfig c = plain_config(5);
    c.sample_block_n = 30;
    RecordingRegressor reg(c);
    reg.fit_boosting(d.X, d.y);
    // The training size still reports the 100 rows passed in, although the rounds see the 30 rows
    // of the first block.
    EXPECT_EQ(reg.n_train(), 100);
    EXPECT_EQ(reg.calls.back().F.size(), 30);
    const ostrel::TrainingBlock first = ostrel::first_training_block(d.X, d.y, c);
    // Summed in the block's shuffled order, as the exact comparison requires.
    double mean = 0.0;
    for (int i = 0; i < 30; ++i) mean += first.y[i];
    EXPECT_EQ(reg.base_prediction(), mean / 30.0);
}

TEST(PlainBoosting, NonFiniteGradientsBecomeZeros) {
    Data d = make_data(50, 2, 7);
    // One infinite target makes the mean infinite, so finite targets get a gradient of -inf and
    // this row gets inf - inf = NaN. With these replaced by zeros, each leaf value is 0.
    d.y[3] = std::numeric_limits<double>::infinity();
    OstrelRegressor reg(plain_config(5));
    reg.fit_boosting(d.X, d.y);
    EXPECT_TRUE(std::isinf(reg.base_prediction()));
    for (const auto& learner : reg.learners())
        for (const auto& node : learner.tree.nodes())
            if (node.is_leaf) { EXPECT_EQ(node.value, 0.0); }
}

TEST(PlainBoosting, ErrorsAndBadInput) {
    const Data d = make_data(30, 2, 8);
    OstrelRegressor fresh(plain_config());
    try {
        fresh.predict_raw(d.X);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model not fitted");
    }
    try {
        fresh.to_z(d.X);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No geometry state: re-fit the model.");
    }
    // Thresholds 0, -1 and 1 (below d = 2) select the geometry path, which
    // keeps a geometry model; the plain path keeps none.
    for (const int threshold : {0, -1, 1}) {
        OstrelConfig c = plain_config(3);
        c.d_geom_threshold = threshold;
        OstrelRegressor reg(c);
        reg.fit_boosting(d.X, d.y);
        EXPECT_EQ(reg.apply(d.X).size(), 30);
    }
    OstrelRegressor plain(plain_config(3));
    plain.fit_boosting(d.X, d.y);
    EXPECT_THROW(plain.to_z(d.X), std::runtime_error);

    // Uses a new estimator for each bad input, so the second check shows that a refused fit does
    // not leave it marked as fitted.
    auto expect_invalid = [&](OstrelConfig c, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
        OstrelRegressor reg(c);
        EXPECT_THROW(reg.fit_boosting(X, y), std::invalid_argument);
        EXPECT_FALSE(reg.is_fitted());
    };
    expect_invalid(plain_config(), d.X, d.y.head(29));
    expect_invalid(plain_config(), Eigen::MatrixXd(0, 2), Eigen::VectorXd(0));
    expect_invalid(plain_config(), Eigen::MatrixXd(30, 0), d.y);
    Eigen::MatrixXd bad = d.X;
    bad(4, 1) = std::numeric_limits<double>::quiet_NaN();
    expect_invalid(plain_config(), bad, d.y);
    bad(4, 1) = -std::numeric_limits<double>::infinity();
    expect_invalid(plain_config(), bad, d.y);
    // The leaf cap of 2 << depth seen in the round configuration is 2^30 at depth 29 but 2^31 at
    // depth 30, too large for a signed 32-bit integer. Depth 29 is accepted in the next test.
    for (const int depth : {30, 31, -1}) {
        OstrelConfig c = plain_config();
        c.max_depth = depth;
        expect_invalid(c, d.X, d.y);
    }
    // Just outside the accepted range: 2 and 256 bins both fit in the next test.
    for (const int bins : {1, 257}) {
        OstrelConfig c = plain_config();
        c.n_bins = bins;
        expect_invalid(c, d.X, d.y);
    }

    OstrelRegressor reg(plain_config(3));
    reg.fit_boosting(d.X, d.y);
    EXPECT_THROW(reg.predict_raw(Eigen::MatrixXd::Zero(4, 3)), std::invalid_argument);
    // An empty matrix with the right column count is valid and gives an empty result; the wrong
    // column count above is an error.
    EXPECT_EQ(reg.predict_raw(Eigen::MatrixXd::Zero(0, 2)).size(), 0);
}

TEST(PlainBoosting, ExtremeSettingsStayWithinBounds) {
    const Data d = make_data(40, 2, 9);
    // Corner values that must still fit: the deepest tree with a leaf minimum of 1, zero and
    // negative leaf minimums at moderate depth, a tree of depth 0, and a leaf minimum far above
    // the 40 rows, whose double would not fit in a signed 32-bit integer.
    for (const auto& [depth, leaf, bins] : {std::tuple{29, 1, 256}, std::tuple{16, 0, 256}, std::tuple{0, 5, 2}, std::tuple{3, 0, 64},
                                            std::tuple{3, -4, 64}, std::tuple{3, 2000000000, 64}}) {
        OstrelConfig c = plain_config(3);
        c.max_depth = depth;
        c.min_samples_leaf = leaf;
        c.n_bins = bins;
        OstrelRegressor reg(c);
        reg.fit_boosting(d.X, d.y);
        EXPECT_EQ(reg.predict_raw(d.X).size(), 40);
    }
    // Without a leaf minimum a deep tree would be full: refused before any round.
    OstrelConfig deep = plain_config(3);
    deep.max_depth = 29;
    deep.min_samples_leaf = 0;
    OstrelRegressor refused(deep);
    EXPECT_THROW(refused.fit_boosting(d.X, d.y), std::invalid_argument);
    EXPECT_FALSE(refused.is_fitted());
    EXPECT_TRUE(refused.learners().empty());
    // A negative round count acts like zero rounds: the fit succeeds and holds just the base
    // prediction.
    OstrelConfig c = plain_config(-5);
    OstrelRegressor none(c);
    none.fit_boosting(d.X, d.y);
    EXPECT_TRUE(none.learners().empty());
    EXPECT_TRUE(none.is_fitted());
    OstrelRegressor single(plain_config(3));
    single.fit_boosting(d.X.topRows(1), d.y.head(1));
    // With one training row the base prediction is its target and the residuals are zero, so row
    // 5, which was not trained on, gets that same value exactly.
    EXPECT_EQ(single.predict_raw(d.X)[5], d.y[0]);
}

}  // namespace
