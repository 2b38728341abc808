/*
 * Fits the multiclass boosting estimator on small synthetic blobs and compares the result with
 * values worked out independently. The strictest tests rebuild the shared resampled set, targets
 * and scores by hand, then regrow each class tree from the same seed and demand exact equality of
 * nodes. That replay is stateful: scores for a round include the trees of the rounds before it, so
 * rounds must be replayed in ascending order. Other tests cover priors, ties, refits, block
 * sampling, early stopping, input errors and importances through the public results alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "round_replay.h"

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/training_block.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using replay::assign_synthetic;
using ostrel::OstrelConfig;
using ostrel::OstrelMulticlassClassifier;
using ostrel::sigmoid;

// Row i of Y has its single 1 in column label[i]; both forms are kept because fit takes the
// one-hot matrix while accuracy checks compare class indices.
struct Blobs {
    Eigen::MatrixXd X;
    Eigen::MatrixXd Y;  // one-hot
    Eigen::VectorXi label;
};

// Gaussian blobs (unit spread) around well-separated centres, one class per
// centre, labels cycling 0, 1, ..., K - 1.
Blobs make_blobs(int n, int d, int K, std::uint64_t seed, double separation = 4.0) {
    // One generator feeds the cells in row order, so the same seed, n and d give the same noise. A
    // call with different arguments draws a different sample, but a repeated call is identical.
    pelm::Pcg64 rng(seed);
    pelm::NormalSource normal;
    Blobs b{Eigen::MatrixXd(n, d), Eigen::MatrixXd::Zero(n, K), Eigen::VectorXi(n)};
    for (int i = 0; i < n; ++i) {
        const int k = i % K;
        b.label[i] = k;
        b.Y(i, k) = 1.0;
        for (int j = 0; j < d; ++j) {
            // The centre is raised on each feature whose index is congruent to the class. With d =
            // 5 and K = 3, class 0 is shifted on columns 0 and 3, class 1 on 1 and 4, class 2 on
            // column 2 only. A class k >= d would get no shifted column.
            const double centre = (j % K == k) ? separation : 0.0;
            b.X(i, j) = centre + normal.next(rng);
        }
    }
    return b;
}

OstrelConfig small_config(int rounds) {
    OstrelConfig c;
    c.n_rounds = rounds;
    c.n_bins = 16;
    c.min_train_samples = 600;  // keeps the synthetic expansion small
    return c;
}

// A tree built exactly as the loop builds a class tree: the estimator's bin
// edges, a random split per feature, the given seed.
pelm::PartitionTree build_class_tree(const OstrelMulticlassClassifier& est, const Eigen::MatrixXd& X_r,
                                     const pelm::BinCodes& codes, const Eigen::VectorXd& g,
                                     std::int32_t seed) {
    const OstrelConfig& c = est.config();
    pelm::TreeParams tc;
    // This is twice the 2^max_depth leaves that a binary tree of that depth can hold, so the depth
    // limit binds before the leaf limit. For depth 3 the cap is 16 against at most 8 leaves.
    tc.max_leaves = 2 << c.max_depth;
    tc.min_samples_leaf = c.min_samples_leaf;
    tc.max_depth = c.max_depth;
    tc.n_bins = c.n_bins;
    tc.random_state = seed;
    tc.split_strategy = pelm::RandomPerFeature;
    return pelm::TreeGrower(tc).grow(X_r, codes, est.feature_indices(), {}, g, est.bin_edges()).tree;
}

// The shared set of a replay: rows, per-class targets, scores and codes.
struct ReplaySet {
    Eigen::MatrixXd X;
    Eigen::MatrixXd T;
    Eigen::MatrixXd F;
    pelm::BinCodes codes;
};

// Replays round `round` of every class on the set and checks that each class
// tree of the fit is exactly the tree the round should build.
void expect_round_matches(const OstrelMulticlassClassifier& est, ReplaySet& set, std::int32_t round) {
    // F is the running state here. Each class reads and updates only its own column, so class
    // order within a round does not matter, but calling this for a round before its predecessors
    // would compute gradients from the wrong scores.
    const Eigen::Index K = set.T.cols();
    for (Eigen::Index k = 0; k < K; ++k) {
        Eigen::VectorXd g(set.X.rows());
        for (Eigen::Index r = 0; r < g.size(); ++r) {
            // The gradient is target minus sigmoid, one independent logistic problem per class.
            // The class weight scales only rows whose target exceeds 0.5: at F = 0, a target of 1
            // with weight 2.5 gives 1.25, while a target of 0 stays at -0.5.
            g[r] = set.T(r, k) - sigmoid(set.F(r, k));
            if (est.class_weights()[k] != 1.0 && set.T(r, k) > 0.5) g[r] *= est.class_weights()[k];
        }
        // Seeds advance by K per round, so no two trees of a fit share one. With K = 3 and
        // random_state 7, round 2 of class 1 uses 3 * 2 + 7 + 1 = 14.
        const std::int32_t seed = static_cast<std::int32_t>(K) * round + est.config().random_state +
                                  static_cast<std::int32_t>(k);
        const pelm::PartitionTree expected = build_class_tree(est, set.X, set.codes, g, seed);
        const pelm::PartitionTree& actual = est.class_learners()[k][round].tree;
        // The size check guards the indexing below. A fatal assertion in a helper returns from the
        // helper only, so the calling test carries on with F not advanced for this class and those
        // after it; read the first failure first.
        ASSERT_EQ(actual.nodes().size(), expected.nodes().size()) << "class " << k << " round " << round;
        for (std::size_t t = 0; t < actual.nodes().size(); ++t) {
            EXPECT_EQ(actual.nodes()[t].feature, expected.nodes()[t].feature);
            EXPECT_EQ(actual.nodes()[t].threshold, expected.nodes()[t].threshold);
            EXPECT_EQ(actual.nodes()[t].value, expected.nodes()[t].value);
        }
        // The scores advance by the regrown tree, not the fitted one, so the replay depends on the
        // fit only through its settings, bins and weights.
        set.F.col(k) += est.config().learning_rate * expected.predict(set.X);
    }
}

TEST(MulticlassPriors, ClampedLogOddsOfClassFrequency) {
    // NaN must land on the lower bound instead of propagating. The two bounds are not exact
    // negatives of each other because 1 - 0.9999999 is rounded in double precision, hence the
    // separate constants.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double p;
        double logit;
    } cases[] = {{0.0, -16.118095550958316}, {1e-7, -16.118095550958316}, {nan, -16.118095550958316},
                 {1.0, 16.11809555148467},   {0.9999999, 16.11809555148467}, {0.5, 0.0},
                 {0.25, std::log(0.25 / 0.75)}};
    for (const auto& c : cases) EXPECT_EQ(ostrel::class_prior_logit(c.p), c.logit) << c.p;

    // Columns: a real class, one present in every row, one never present.
    Blobs b = make_blobs(60, 3, 2, 5);
    // The columns are not one-hot: a row may belong to two classes at once. Each prior comes from
    // its own column, so 30 ones in 60 rows give p = 0.5 and a logit of exactly 0.
    Eigen::MatrixXd Y(60, 3);
    Y.col(0) = b.Y.col(0);
    Y.col(1).setOnes();
    Y.col(2).setZero();
    OstrelMulticlassClassifier est(small_config(0));
    est.fit(b.X, Y, Eigen::VectorXd::Ones(3));
    EXPECT_EQ(est.class_base_predictions()[0], 0.0);  // exactly half the rows
    EXPECT_EQ(est.class_base_predictions()[1], 16.11809555148467);
    EXPECT_EQ(est.class_base_predictions()[2], -16.118095550958316);
    EXPECT_TRUE(est.is_fitted());
    // No rounds: every row scores the priors, and the ensembles are empty.
    const Eigen::MatrixXd raw = est.predict_raw_multi(b.X.topRows(4));
    for (Eigen::Index i = 0; i < 4; ++i) EXPECT_EQ(raw.row(i), est.class_base_predictions().transpose());
    // The 3 is the number of features, not classes. With no splits there is nothing to normalise,
    // and the result must be zeros and not the NaN of 0 / 0.
    EXPECT_EQ(est.feature_importances_multi(), std::vector<double>(3, 0.0));
}

// Without refits the set and targets of the initial resampling serve every
// round: kept rows carry their labels, synthetic rows nearest-neighbour soft
// labels, and round i of class k is seeded K * i + random_state + k.
TEST(MulticlassFit, RoundsWithoutRefitReplayExactly) {
    const Blobs b = make_blobs(150, 3, 3, 11, 2.0);
    for (const int interval : {0, -1}) {
        OstrelConfig c = small_config(3);
        c.refit_interval = interval;
        c.random_state = 7;
        OstrelMulticlassClassifier est(c);
        Eigen::VectorXd w(3);
        w << 1.0, 2.5, 1.0;
        est.fit(b.X, b.Y, w);
        ASSERT_EQ(est.class_weights(), w);

        // The probe repeats the initial resampling under the same configuration. Only class 0's
        // column drives it, yet the resulting rows serve all three classes.
        OstrelMulticlassClassifier probe(c);
        std::shared_ptr<pelm::PELM> slot;
        const auto R = probe.do_resample(b.X, Eigen::VectorXd(b.Y.col(0)), 0, slot);
        // Without synthetic rows the soft-label half of the replay would pass without testing
        // anything.
        ASSERT_GT(R.n_synthetic, 0);
        EXPECT_EQ(est.n_init_reduced(), static_cast<std::int32_t>(R.reduced_indices.size()));
        EXPECT_EQ(est.last_noise_modulation(), est.init_noise_modulation());

        // The codes come from the fitted estimator's binner, since trees grown on other bin edges
        // would not match. F is left uninitialised here and is filled with the priors below.
        ReplaySet set{R.X, Eigen::MatrixXd::Zero(R.X.rows(), 3), Eigen::MatrixXd(R.X.rows(), 3),
                      est.binner().transform(R.X)};
        // Kept rows come first in R.X, in the order of reduced_indices, with synthetic rows after
        // them. They must be filled before assign_synthetic, because set.T is the only argument
        // that carries the labels of all three classes.
        for (std::size_t r = 0; r < R.reduced_indices.size(); ++r) {
            set.T.row(static_cast<Eigen::Index>(r)) = b.Y.row(R.reduced_indices[r]);
        }
        assign_synthetic(probe, *slot, R, set.T);
        for (Eigen::Index k = 0; k < 3; ++k) set.F.col(k).setConstant(est.class_base_predictions()[k]);
        for (std::int32_t round = 0; round < 3; ++round) expect_round_matches(est, set, round);
    }
}

// A refit round resamples on the length of each row's gradient vector and
// re-targets the new set so that T - sigma(F_r) is the (interpolated) gradient.
TEST(MulticlassFit, RefitRoundReplaysExactly) {
    const Blobs b = make_blobs(150, 3, 3, 12, 2.0);
    // Stopping after two rounds captures the state at the end of rounds 0 and 1. The refit falls
    // at round 2, so the three-round fit below shares those first rounds and differs only by the
    // refit and its trees.
    OstrelConfig c = small_config(2);
    c.refit_interval = 2;
    c.noise_guard = false;  // the refit always resamples
    Eigen::VectorXd w(3);
    w << 1.0, 1.0, 3.0;
    OstrelMulticlassClassifier before(c);  // the state just before the refit
    before.fit(b.X, b.Y, w);
    c.n_rounds = 3;
    OstrelMulticlassClassifier est(c);
    est.fit(b.X, b.Y, w);

    const Eigen::MatrixXd& F_t = before.train_predictions_multi();
    Eigen::MatrixXd G(b.X.rows(), 3);
    Eigen::VectorXd r(b.X.rows());
    // The resampling signal for a row is the Euclidean length of its weighted gradients. With all
    // scores 0 and label 2, the gradients are -0.5, -0.5 and 3 * 0.5 = 1.5, so r is sqrt(2.75),
    // about 1.66.
    for (Eigen::Index i = 0; i < G.rows(); ++i) {
        double sq = 0.0;
        for (Eigen::Index k = 0; k < 3; ++k) {
            G(i, k) = b.Y(i, k) - sigmoid(F_t(i, k));
            if (w[k] != 1.0 && b.Y(i, k) > 0.5) G(i, k) *= w[k];
            sq += G(i, k) * G(i, k);
        }
        r[i] = std::sqrt(sq);
    }
    OstrelMulticlassClassifier probe(c);
    std::shared_ptr<pelm::PELM> slot;
    // The first call is made for the model it leaves in slot, and its returned set is dropped. The
    // refit call then receives that slot, as it would during the fit, so leaving out the first
    // call would change its starting state.
    probe.do_resample(b.X, Eigen::VectorXd(b.Y.col(0)), 0, slot);
    const auto R = probe.do_resample(b.X, r, 2, slot);
    ASSERT_GT(R.n_synthetic, 0);
    EXPECT_EQ(est.last_noise_modulation(), R.noise_modulation);

    const Eigen::Index kept = static_cast<Eigen::Index>(R.reduced_indices.size());
    ReplaySet set{R.X, Eigen::MatrixXd::Zero(R.X.rows(), 3), Eigen::MatrixXd(R.X.rows(), 3),
                  est.binner().transform(R.X)};
    // At this stage T holds raw gradients, not targets, so that assign_synthetic interpolates
    // gradients for the new rows.
    for (Eigen::Index i = 0; i < kept; ++i) {
        set.T.row(i) = G.row(R.reduced_indices[i]);
        set.F.row(i) = F_t.row(R.reduced_indices[i]);
    }
    assign_synthetic(probe, *slot, R, set.T);
    // Synthetic rows have no stored training score, so the two-round model scores them directly.
    set.F.bottomRows(R.n_synthetic) = before.predict_raw_multi(R.X.bottomRows(R.n_synthetic));
    // Adding sigmoid(F) turns gradients into targets. A gradient of -0.2 at F = 0 becomes T = 0.3,
    // and the round's T - sigmoid(F) gives -0.2 back. This has to wait until both the kept and
    // synthetic rows of T and F are filled.
    for (Eigen::Index k = 0; k < 3; ++k) {
        for (Eigen::Index i = 0; i < set.T.rows(); ++i) set.T(i, k) += sigmoid(set.F(i, k));
    }
    expect_round_matches(est, set, 2);

    // The geometry state is the refitted model's.
    ASSERT_TRUE(est.model() && est.model()->fitted);
    EXPECT_EQ(est.X_z(), slot->X_z);
    EXPECT_EQ(est.partition_ids(), slot->partition_ids);
    // The single-output score vector stays empty after a multiclass fit; scores live in the
    // per-class matrix.
    EXPECT_EQ(est.train_predictions().size(), 0);
}

TEST(MulticlassFit, LearnsSeparatedClassesDeterministically) {
    const Blobs train = make_blobs(300, 5, 3, 21);
    const Blobs test = make_blobs(300, 5, 3, 22);
    OstrelConfig c = small_config(30);
    // Thirty rounds with this interval include refits at rounds 10 and 20, so the checks below
    // also cover scores carried across refits.
    c.refit_interval = 10;
    OstrelMulticlassClassifier est(c);
    est.fit(train.X, train.Y, Eigen::VectorXd::Ones(3));
    ASSERT_EQ(est.n_classes(), 3);
    for (const auto& list : est.class_learners()) EXPECT_EQ(list.size(), 30u);

    const Eigen::VectorXi pred = est.predict_multi(test.X);
    int correct = 0;
    for (Eigen::Index i = 0; i < pred.size(); ++i) correct += pred[i] == test.label[i] ? 1 : 0;
    EXPECT_GT(correct, 0.9 * 300) << "held-out accuracy " << correct / 300.0;

    const Eigen::MatrixXd P = est.predict_proba_multi(test.X);
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
        EXPECT_NEAR(P.row(i).sum(), 1.0, 1e-12);
        // The predicted label must agree with the largest probability, which ties predict_multi
        // and predict_proba_multi to the same scores.
        Eigen::Index best = 0;
        P.row(i).maxCoeff(&best);
        EXPECT_EQ(pred[i], best);
    }
    // The incrementally kept training scores are the full prediction.
    EXPECT_EQ(est.train_predictions_multi(), est.predict_raw_multi(train.X));
    EXPECT_EQ(est.n_train(), 300);

    const std::vector<double> imp = est.feature_importances_multi();
    ASSERT_EQ(imp.size(), 5u);
    double total = 0.0;
    for (const double v : imp) total += v;
    EXPECT_NEAR(total, 1.0, 1e-12);

    // A separate estimator must reproduce scores and geometry bit for bit, so all randomness has
    // to come from the configuration and not from shared or global state.
    OstrelMulticlassClassifier again(c);
    again.fit(train.X, train.Y, Eigen::VectorXd::Ones(3));
    EXPECT_EQ(again.predict_raw_multi(test.X), est.predict_raw_multi(test.X));
    EXPECT_EQ(again.train_predictions_multi(), est.train_predictions_multi());
    EXPECT_EQ(again.X_z(), est.X_z());
    // A second fit on the same estimator starts over.
    est.fit(train.X, train.Y, Eigen::VectorXd::Ones(3));
    EXPECT_EQ(est.predict_raw_multi(test.X), again.predict_raw_multi(test.X));
}

TEST(MulticlassFit, IdenticalClassesGetDistinctTrees) {
    // Two copies of the same class see the same gradients; only their seeds
    // differ, so their ensembles must differ somewhere. (Split draws start
    // from seed | 1, so seeds that differ only in the lowest bit draw alike:
    // 7 and 8 do not.)
    Blobs b = make_blobs(120, 3, 2, 31);
    Eigen::MatrixXd Y(120, 2);
    Y.col(0) = b.Y.col(0);
    Y.col(1) = b.Y.col(0);
    OstrelConfig c = small_config(5);
    // With K = 2, round i uses seeds 2i + 7 and 2i + 8, which differ after the | 1: 7 and 9 in
    // round 0. An even random_state such as 0 would give 2i and 2i + 1, both becoming 2i + 1, and
    // the two ensembles would be identical.
    c.random_state = 7;
    OstrelMulticlassClassifier est(c);
    est.fit(b.X, Y, Eigen::VectorXd::Ones(2));
    const Eigen::MatrixXd raw = est.predict_raw_multi(b.X);
    EXPECT_GT((raw.col(0) - raw.col(1)).cwiseAbs().maxCoeff(), 0.0);
}

// Documented behaviour of fit: class_weights is used when its length is K,
// and K weights of 1.0 take its place otherwise, with no error (the Python
// front end always passes K weights).
TEST(MulticlassFit, ClassWeightsOfWrongLengthBecomeOnesAsDocumented) {
    const Blobs b = make_blobs(120, 3, 3, 41);
    OstrelMulticlassClassifier ones(small_config(5));
    ones.fit(b.X, b.Y, Eigen::VectorXd::Ones(3));
    // Too short, empty and too long. The values differ from 1.0 so that padding, truncating or
    // partly using the vector would show up in the scores.
    const std::vector<Eigen::VectorXd> wrong_lengths = {Eigen::VectorXd::Constant(2, 3.0), Eigen::VectorXd(),
                                                        Eigen::VectorXd::Constant(4, 2.0)};
    for (const Eigen::VectorXd& w : wrong_lengths) {
        OstrelMulticlassClassifier est(small_config(5));
        est.fit(b.X, b.Y, w);
        EXPECT_EQ(est.class_weights(), Eigen::VectorXd::Ones(3));
        EXPECT_EQ(est.predict_raw_multi(b.X), ones.predict_raw_multi(b.X));
    }
    // A weight of the right length does change the fit.
    OstrelMulticlassClassifier weighted(small_config(5));
    // Equal weights still matter because they scale only the positive rows of each class, which
    // shifts the balance between positives and negatives.
    weighted.fit(b.X, b.Y, Eigen::VectorXd::Constant(3, 3.0));
    EXPECT_NE(weighted.predict_raw_multi(b.X), ones.predict_raw_multi(b.X));
}

TEST(MulticlassPredict, TiesGoToTheLowestClassAndOneClassIsAlwaysZero) {
    // No training happens here: the fitted state is restored by hand with three empty ensembles,
    // so the raw scores are exactly the base predictions and the ties are exact.
    OstrelMulticlassClassifier est(small_config(0));
    ostrel::FittedModel m;
    m.fitted = true;
    m.feature_indices = {0};
    est.restore(std::move(m));
    ostrel::MulticlassModel classes;
    classes.class_learners.assign(3, {});
    const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(2, 1);
    const struct {
        std::vector<double> logits;
        int label;
    } cases[] = {{{0.5, 0.5, 0.1}, 0}, {{0.1, 0.7, 0.7}, 1}, {{2.0, 2.0, 2.0}, 0}, {{-1.0, 0.0, 3.0}, 2}};
    for (const auto& c : cases) {
        classes.class_base_predictions = Eigen::Map<const Eigen::VectorXd>(c.logits.data(), 3);
        // The same struct is passed again for each case, so it is handed over as an lvalue and not
        // moved from, unlike m above.
        est.restore_classes(classes);
        EXPECT_EQ(est.predict_multi(X), Eigen::VectorXi::Constant(2, c.label));
    }
    // Large logits do not overflow the softmax.
    classes.class_base_predictions = Eigen::Vector3d(800.0, 799.0, -800.0);
    est.restore_classes(classes);
    // exp(800) exceeds the double range, so the scores must be shifted first. Less the maximum
    // they are 0, -1 and -1600, giving 1 / (1 + e^-1), about 0.731, for class 0, while exp(-1600)
    // underflows to exactly 0.
    const Eigen::MatrixXd P = est.predict_proba_multi(X);
    EXPECT_NEAR(P(0, 0), 1.0 / (1.0 + std::exp(-1.0)), 1e-15);
    EXPECT_EQ(P(0, 2), 0.0);

    // With one class every label is 1 and the softmax of a single score is exactly 1, whatever the
    // trees add.
    const Blobs b = make_blobs(80, 3, 1, 51);
    OstrelMulticlassClassifier one(small_config(5));
    one.fit(b.X, b.Y, Eigen::VectorXd::Ones(1));
    EXPECT_EQ(one.n_classes(), 1);
    EXPECT_EQ(one.predict_multi(b.X), Eigen::VectorXi::Zero(80));
    EXPECT_EQ(one.predict_proba_multi(b.X), Eigen::MatrixXd::Ones(80, 1));
}

TEST(MulticlassFit, GeometryThresholdHasNoEffect) {
    const Blobs b = make_blobs(100, 3, 3, 61);
    OstrelConfig c = small_config(4);
    OstrelMulticlassClassifier geometry(c);
    geometry.fit(b.X, b.Y, Eigen::VectorXd::Ones(3));
    c.d_geom_threshold = 100;  // would select plain boosting in the binary estimators
    OstrelMulticlassClassifier est(c);
    est.fit(b.X, b.Y, Eigen::VectorXd::Ones(3));
    EXPECT_EQ(est.predict_raw_multi(b.X), geometry.predict_raw_multi(b.X));
    // These checks run on the estimator with the high threshold, showing that the geometry is
    // still built even though 3 features are far below 100.
    EXPECT_EQ(est.to_z(b.X.topRows(5)).rows(), 5);
    EXPECT_EQ(est.apply(b.X).size(), 100);
    EXPECT_EQ(est.X_z().rows(), 100);
}

TEST(MulticlassFit, BlockSamplingKeepsScoresOfTheLastBlock) {
    const Blobs b = make_blobs(90, 3, 3, 71);
    OstrelConfig c = small_config(7);
    // Seven rounds over blocks of 30 rows: rounds 0 to 2 use the first block, 3 to 5 the second
    // and round 6 the third.
    c.sample_block_n = 30;
    c.refit_interval = 3;  // switches at rounds 3 and 6: the third block
    OstrelMulticlassClassifier est(c);
    est.fit(b.X, b.Y, Eigen::VectorXd::Ones(3));
    ASSERT_EQ(est.train_predictions_multi().rows(), 30);
    EXPECT_EQ(est.n_train(), 90);
    EXPECT_EQ(est.X_z().rows(), 30);  // the model of the last block

    const Eigen::VectorXd y0 = b.Y.col(0);
    // Each call advances the same block object, so exactly two steps after the first reach the
    // third block. Class 0's column is the target passed to the sampler.
    ostrel::TrainingBlock block = ostrel::first_training_block(b.X, y0, c);
    ostrel::next_training_block(block, b.X, y0, c.random_state);
    ostrel::next_training_block(block, b.X, y0, c.random_state);
    // The stored scores cover the last block's rows but include trees grown on earlier blocks, so
    // a switch must rescore the new rows with the whole ensemble so far.
    EXPECT_EQ(est.train_predictions_multi(), est.predict_raw_multi(block.X));
    for (const auto& list : est.class_learners()) EXPECT_EQ(list.size(), 7u);
}

TEST(MulticlassFit, EarlyStoppingAndNoiseGuard) {
    const Blobs b = make_blobs(100, 3, 3, 81);
    OstrelConfig c = small_config(20);
    c.refit_interval = 2;
    c.convergence_tol = 10.0;  // any history of three values stops
    OstrelMulticlassClassifier stopped(c);
    stopped.fit(b.X, b.Y, Eigen::VectorXd::Ones(3));
    // Refits fall at rounds 2, 4 and 6 and each adds one history value. The third value stops the
    // fit before round 6 grows its trees, leaving rounds 0 to 5, which is 6 trees per class.
    EXPECT_EQ(stopped.convergence_round(), 6);
    for (const auto& list : stopped.class_learners()) EXPECT_EQ(list.size(), 6u);
    ASSERT_EQ(stopped.convergence_history().size(), 3u);
    EXPECT_GT(stopped.convergence_history()[0], 0.0);
    EXPECT_EQ(stopped.train_predictions_multi().rows(), 100);

    // A floor above every noise modulation makes each refit round keep the
    // initial set without resampling.
    c.convergence_tol = 0.0;
    // Refits are now due at rounds 2 and 4, and both meet the raised floor.
    c.n_rounds = 5;
    c.refit_noise_floor = 2.0;
    OstrelMulticlassClassifier guarded(c);
    guarded.fit(b.X, b.Y, Eigen::VectorXd::Ones(3));
    EXPECT_EQ(guarded.last_noise_modulation(), guarded.init_noise_modulation());
    // -1 marks a fit that ran all its rounds.
    EXPECT_EQ(guarded.convergence_round(), -1);
    c.refit_interval = 0;
    OstrelMulticlassClassifier no_refit(c);
    no_refit.fit(b.X, b.Y, Eigen::VectorXd::Ones(3));
    // A refused refit must leave no trace: the set, targets and tree seeds continue as if no refit
    // had been scheduled, so the scores match exactly.
    EXPECT_EQ(guarded.predict_raw_multi(b.X), no_refit.predict_raw_multi(b.X));
}

TEST(MulticlassErrors, BadInputsRaiseNamingTheSizes) {
    const Blobs b = make_blobs(40, 3, 3, 91);
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(3);
    OstrelMulticlassClassifier fresh(small_config(3));
    try {
        fresh.predict_raw_multi(b.X);
        ADD_FAILURE() << "expected Model not fitted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Model not fitted");
    }
    EXPECT_THROW(fresh.predict_multi(b.X), std::runtime_error);
    // Unlike prediction, asking an unfitted estimator for importances or the class count does not
    // throw; it returns empty and 0.
    EXPECT_TRUE(fresh.feature_importances_multi().empty());
    EXPECT_EQ(fresh.n_classes(), 0);

    Eigen::MatrixXd nan_X = b.X;
    // The bad cells sit at different rows and columns so the message must name the actual
    // position, counted from zero.
    nan_X(3, 1) = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd inf_X = b.X;
    inf_X(5, 2) = std::numeric_limits<double>::infinity();
    const struct {
        Eigen::MatrixXd X;
        Eigen::MatrixXd Y;
        std::string message;
    } cases[] = {
        {b.X, b.Y.topRows(39), "Y has 39 rows but X has 40 rows"},
        {b.X, Eigen::MatrixXd(40, 0), "0 columns"},
        {Eigen::MatrixXd(0, 3), Eigen::MatrixXd(0, 3), "0 rows"},
        {Eigen::MatrixXd(40, 0), b.Y, "0 columns"},
        {nan_X, b.Y, "row 3, column 1"},
        {inf_X, b.Y, "row 5, column 2"},
    };
    for (const auto& c : cases) {
        OstrelMulticlassClassifier est(small_config(3));
        try {
            est.fit(c.X, c.Y, ones);
            ADD_FAILURE() << "expected an error mentioning " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A rejected fit must leave the estimator unfitted, so validation has to precede any
        // change that marks it ready.
        EXPECT_FALSE(est.is_fitted());
    }

    OstrelMulticlassClassifier est(small_config(3));
    est.fit(b.X, b.Y, ones);
    // One column fewer and one more than the 3 fitted, so both directions of mismatch are
    // rejected.
    for (const int cols : {2, 4}) {
        try {
            est.predict_proba_multi(Eigen::MatrixXd::Zero(2, cols));
            ADD_FAILURE() << "expected a column-count error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(cols) + " columns"), std::string::npos);
        }
    }
    // Zero rows are an error in fit but valid in prediction when the column count matches; the
    // result is empty.
    EXPECT_EQ(est.predict_multi(Eigen::MatrixXd(0, 3)).size(), 0);
}

TEST(MulticlassImportances, IndicatorColumnsSplitAndConstantsStayZero) {
    // Column 0 indicates class 0 exactly; column 1 is constant.
    const Blobs b = make_blobs(60, 2, 2, 101);
    // Only the labels of the blobs are used; their features are replaced by these two columns.
    Eigen::MatrixXd X(60, 2);
    for (Eigen::Index i = 0; i < 60; ++i) {
        X(i, 0) = b.label[i] == 0 ? 1.0 : 0.0;
        X(i, 1) = 4.0;
    }
    OstrelMulticlassClassifier est(small_config(3));
    est.fit(X, b.Y, Eigen::VectorXd::Ones(2));
    // A constant column offers no split, so column 0 holds all the importance and normalises to
    // exactly 1. The extra parentheses keep the comma in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(est.feature_importances_multi(), (std::vector<double>{1.0, 0.0}));
    const Eigen::VectorXi pred = est.predict_multi(X);
    for (Eigen::Index i = 0; i < 60; ++i) EXPECT_EQ(pred[i], b.label[i]);
}

}  // namespace
