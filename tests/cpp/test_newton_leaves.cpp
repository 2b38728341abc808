// Newton leaf values (leaf_rule newton) of the binary and the multiclass
// classifier: the trees grow exactly as with gradient leaves, then every leaf
// holds Σ w g / max(Σ w h, min_hessian) of its rows (times (K - 1) / K for
// the softmax loss), on the plain path and on the geometry path; the option
// checks of the engine.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "regression_data.h"
#include "round_replay.h"

#include "ostrel/classifier.h"
#include "ostrel/fit_options.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/newton_leaves.h"
#include "ostrel/regressor.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using ostrel::FitOptions;
using ostrel::LeafRule;
using ostrel::MulticlassLoss;
using ostrel::OstrelClassifier;
using ostrel::OstrelConfig;
using ostrel::OstrelMulticlassClassifier;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Labelled {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;  // 0/1
    Eigen::MatrixXd Y;  // one-hot, 3 classes
    Eigen::VectorXd w;  // sample weights, some 0
};

Labelled labelled(int n, std::uint64_t seed) {
    const test_data::Data d = test_data::make_data(n, 4, seed);
    Labelled out{d.X, Eigen::VectorXd(n), Eigen::MatrixXd::Zero(n, 3), Eigen::VectorXd(n)};
    pelm::Pcg64 rng(seed + 1);
    for (int i = 0; i < n; ++i) {
        out.y[i] = d.y[i] > 0.3 ? 1.0 : 0.0;
        out.Y(i, d.y[i] < -0.5 ? 0 : (d.y[i] < 0.8 ? 1 : 2)) = 1.0;
        out.w[i] = i % 13 == 0 ? 0.0 : rng.uniform(0.2, 3.0);
    }
    return out;
}

FitOptions newton_options(double min_hessian, bool plain, MulticlassLoss loss = MulticlassLoss::OneVsRest) {
    FitOptions o;
    o.leaf_rule = LeafRule::Newton;
    o.min_hessian = min_hessian;
    o.plain = plain;
    o.multiclass_loss = loss;
    return o;
}

OstrelConfig config(int rounds) { return replay::replay_config(rounds, 3); }

using replay::class_lists;

TEST(NewtonLeafValues, SumsPerLeafWithTheHessianFloorAndZeroForNonFinite) {
    // Rows of leaves 0, 2, 0, 1, 2, 0; leaf 3 has no rows.
    Eigen::VectorXi leaf(6);
    leaf << 0, 2, 0, 1, 2, 0;
    Eigen::VectorXd g(6), h(6), w(6);
    g << 0.5, -0.25, 0.25, 0.1, 0.75, -0.5;
    h << 0.25, 0.125, 0.0625, 1e-5, 0.25, 0.5;
    w << 2.0, 1.0, 0.0, 3.0, 1.0, 1.0;
    const std::vector<double> plain = ostrel::newton_leaf_values(leaf, 4, g, h, nullptr, 1e-3, 1.0);
    EXPECT_EQ(plain, (std::vector<double>{(0.5 + 0.25 - 0.5) / (0.25 + 0.0625 + 0.5), 0.1 / 1e-3,
                                          (-0.25 + 0.75) / (0.125 + 0.25), 0.0}));
    // Weighted (row 2 weighs nothing), scaled by 0.5.
    const std::vector<double> weighted = ostrel::newton_leaf_values(leaf, 4, g, h, &w, 1e-3, 0.5);
    EXPECT_EQ(weighted, (std::vector<double>{0.5 * ((1.0 - 0.5) / (0.5 + 0.5)), 0.5 * ((3.0 * 0.1) / 1e-3),
                                             0.5 * (0.5 / 0.375), 0.0}));
    // Without a floor the empty leaf is 0 / 0 and a NaN hessian poisons its
    // leaf alone: both 0.
    h[3] = kNaN;
    const std::vector<double> unfloored = ostrel::newton_leaf_values(leaf, 4, g, h, nullptr, 0.0, 1.0);
    EXPECT_EQ(unfloored[1], 0.0);
    EXPECT_EQ(unfloored[3], 0.0);
    EXPECT_EQ(unfloored[0], plain[0]);
}

// The binary classifier on the plain path: every round's tree, replayed from
// the labels with naive per-leaf sums, weighted and not, with a class weight
// and with a hessian floor that every leaf hits.
TEST(NewtonLeaves, BinaryPlainRoundsReplayNaively) {
    const Labelled data = labelled(240, 5);
    const struct {
        const char* name;
        bool weighted;
        double pos_weight;
        double min_hessian;
    } cases[] = {{"plain", false, 1.0, 1e-3},
                 {"weighted", true, 1.0, 1e-3},
                 {"class weight", true, 2.5, 1e-3},
                 {"floor", false, 1.0, 1e3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OstrelConfig cfg = config(4);
        cfg.pos_class_weight = c.pos_weight;
        OstrelClassifier est(cfg);
        est.fit_boosting(data.X, data.y, c.weighted ? &data.w : nullptr, newton_options(c.min_hessian, true));
        ASSERT_EQ(est.learners().size(), 4u);
        EXPECT_FALSE(est.model());  // no geometry model: the plain path

        replay::Set set{data.X, data.y, Eigen::MatrixXd::Constant(data.X.rows(), 1, est.base_prediction()),
                        c.weighted ? data.w : Eigen::VectorXd(), est.binner().transform(data.X)};
        const replay::Rule rule{LeafRule::Newton, c.min_hessian, 1.0};
        for (std::int32_t round = 0; round < 4; ++round) {
            replay::expect_round(est, {&est.learners()}, round, set, replay::logistic_gradients(c.pos_weight), rule);
        }
        // The Newton trees are the gradient fit's trees with other values.
        OstrelClassifier gradient(cfg);
        FitOptions plain;
        plain.plain = true;
        gradient.fit_boosting(data.X, data.y, c.weighted ? &data.w : nullptr, plain);
        const pelm::PartitionTree& first = gradient.learners()[0].tree;
        EXPECT_EQ(first.apply(data.X), est.learners()[0].tree.apply(data.X));
        EXPECT_NE(first.leaf_values(), est.learners()[0].tree.leaf_values());
    }
}

// The multiclass classifier on the plain path, both losses: each class's
// tree from the gradients of all classes at the start of the round.
TEST(NewtonLeaves, MulticlassPlainRoundsReplayNaively) {
    const Labelled data = labelled(240, 7);
    Eigen::VectorXd class_weights(3);
    class_weights << 1.0, 2.0, 0.5;
    const struct {
        const char* name;
        MulticlassLoss loss;
        bool weighted;
    } cases[] = {{"one vs rest", MulticlassLoss::OneVsRest, true},
                 {"softmax", MulticlassLoss::Softmax, false},
                 {"softmax weighted", MulticlassLoss::Softmax, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd cw = c.weighted ? class_weights : Eigen::VectorXd::Ones(3);
        OstrelMulticlassClassifier est(config(3));
        est.fit(data.X, data.Y, cw, c.weighted ? &data.w : nullptr, newton_options(1e-3, true, c.loss));
        EXPECT_FALSE(est.model());

        const bool softmax = c.loss == MulticlassLoss::Softmax;
        replay::Set set{data.X, data.Y, Eigen::MatrixXd(data.X.rows(), 3), c.weighted ? data.w : Eigen::VectorXd(),
                        est.binner().transform(data.X)};
        for (Eigen::Index k = 0; k < 3; ++k) set.F.col(k).setConstant(est.class_base_predictions()[k]);
        const replay::Rule rule{LeafRule::Newton, 1e-3, softmax ? 2.0 / 3.0 : 1.0};
        const replay::GradientsFn fn = softmax ? replay::softmax_gradients(cw) : replay::one_vs_rest_gradients(cw);
        for (std::int32_t round = 0; round < 3; ++round) replay::expect_round(est, class_lists(est), round, set, fn, rule);
    }
}

// The geometry path without refits: the trees grow on the initial resampled
// set (kept rows with their labels and weights, synthetic rows with
// interpolated ones), and h comes from the set's scores as g does.
TEST(NewtonLeaves, GeometryRoundsReplayOnTheResampledSet) {
    const Labelled data = labelled(200, 9);
    OstrelConfig cfg = config(3);
    cfg.refit_interval = 0;
    cfg.pos_class_weight = 1.5;
    OstrelClassifier est(cfg);
    est.fit_boosting(data.X, data.y, &data.w, newton_options(1e-3, false));
    ASSERT_TRUE(est.model() && est.model()->fitted);

    OstrelClassifier probe(cfg);
    std::shared_ptr<pelm::PELM> slot;
    const auto R = probe.do_resample(data.X, data.y, 0, slot, &data.w);
    ASSERT_GT(R.n_synthetic, 0);
    EXPECT_EQ(est.base_prediction(), ostrel::LogisticLoss(cfg.pos_class_weight).initial_prediction(R.y, &R.w));
    replay::Set set{R.X, R.y, Eigen::MatrixXd::Constant(R.X.rows(), 1, est.base_prediction()), R.w,
                    est.binner().transform(R.X)};
    const replay::Rule rule{LeafRule::Newton, 1e-3, 1.0};
    for (std::int32_t round = 0; round < 3; ++round) {
        replay::expect_round(est, {&est.learners()}, round, set, replay::logistic_gradients(1.5), rule);
    }
}

TEST(NewtonLeaves, EngineRefusesOptionsBeforeAnythingChanges) {
    const Labelled data = labelled(60, 11);
    ostrel::OstrelRegressor reg(config(2));
    FitOptions newton = newton_options(1e-3, true);
    EXPECT_THROW(reg.fit_boosting(data.X, data.y, nullptr, newton), std::invalid_argument);
    EXPECT_FALSE(reg.is_fitted());

    OstrelClassifier clf(config(2));
    FitOptions softmax;
    softmax.multiclass_loss = MulticlassLoss::Softmax;
    EXPECT_THROW(clf.fit_boosting(data.X, data.y, nullptr, softmax), std::invalid_argument);
    for (const double bad : {-1e-9, kNaN, std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(clf.fit_boosting(data.X, data.y, nullptr, newton_options(bad, true)), std::invalid_argument);
        OstrelMulticlassClassifier multi(config(2));
        EXPECT_THROW(multi.fit(data.X, data.Y, Eigen::VectorXd::Ones(3), nullptr, newton_options(bad, true)),
                     std::invalid_argument);
        EXPECT_FALSE(multi.is_fitted());
    }
    EXPECT_FALSE(clf.is_fitted());
    EXPECT_THROW(ostrel::parse_leaf_rule("Newton"), std::invalid_argument);
    EXPECT_THROW(ostrel::parse_multiclass_loss("multinomial"), std::invalid_argument);
}

}  // namespace
