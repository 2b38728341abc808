// The softmax multiclass loss (multiclass_loss softmax): centred log-prior
// initial logits; every class's pseudo-residuals y_k - p_k from the softmax
// of all classes' scores at the start of the round, times the weight of the
// row's class; on the geometry path targets T = G + p(F) of the carried
// unweighted residuals after a refit on the weighted gradient length.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "regression_data.h"
#include "round_replay.h"

#include "ostrel/fit_options.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/multinomial_loss.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using ostrel::FitOptions;
using ostrel::LeafRule;
using ostrel::MulticlassLoss;
using ostrel::OstrelConfig;
using ostrel::OstrelMulticlassClassifier;

struct Labelled {
    Eigen::MatrixXd X;
    Eigen::MatrixXd Y;  // one-hot, 3 classes
    Eigen::VectorXd w;  // sample weights, some 0
};

Labelled labelled(int n, std::uint64_t seed) {
    const test_data::Data d = test_data::make_data(n, 4, seed);
    Labelled out{d.X, Eigen::MatrixXd::Zero(n, 3), Eigen::VectorXd(n)};
    pelm::Pcg64 rng(seed + 1);
    for (int i = 0; i < n; ++i) {
        out.Y(i, d.y[i] < -0.5 ? 0 : (d.y[i] < 0.8 ? 1 : 2)) = 1.0;
        out.w[i] = i % 11 == 0 ? 0.0 : rng.uniform(0.2, 3.0);
    }
    return out;
}

FitOptions softmax_options(LeafRule rule, bool plain) {
    FitOptions o;
    o.multiclass_loss = MulticlassLoss::Softmax;
    o.leaf_rule = rule;
    o.plain = plain;
    return o;
}

OstrelConfig config(int rounds) { return replay::replay_config(rounds, 4); }

using replay::class_lists;

TEST(SoftmaxPriors, CentredLogsOfClampedShares) {
    Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(4, 3);
    Y(0, 0) = Y(1, 0) = Y(2, 1) = Y(3, 0) = 1.0;  // shares 3/4, 1/4, none
    const auto centred = [](double a, double b, double c) {
        const double mean = (a + b + c) / 3.0;
        return Eigen::Vector3d(a - mean, b - mean, c - mean);
    };
    EXPECT_EQ(ostrel::centred_log_priors(Y), centred(std::log(0.75), std::log(0.25), std::log(1e-7)));
    Eigen::VectorXd w(4);
    w << 1.0, 2.0, 4.0, 1.0;  // weighted shares 1/2, 1/2, none
    EXPECT_EQ(ostrel::centred_log_priors(Y, &w), centred(std::log(0.5), std::log(0.5), std::log(1e-7)));
    // Weights summing to 0 are ignored; a class in every row is clamped too.
    EXPECT_EQ(ostrel::centred_log_priors(Y, &(w = Eigen::VectorXd::Zero(4))), ostrel::centred_log_priors(Y));
    Eigen::MatrixXd Y2(4, 2);
    Y2.col(0).setOnes();
    Y2.col(1).setZero();
    const double a = std::log(0.9999999), b = std::log(1e-7);
    EXPECT_EQ(ostrel::centred_log_priors(Y2), Eigen::Vector2d(a - (a + b) / 2.0, b - (a + b) / 2.0));
}

// Plain path: each round's class trees replayed from one softmax of the
// scores at the round's start, gradient and Newton leaves, with sample and
// class weights and without.
TEST(SoftmaxLoss, PlainRoundsReplayFromTheSoftmaxAtTheRoundStart) {
    const Labelled data = labelled(240, 13);
    Eigen::VectorXd class_weights(3);
    class_weights << 1.0, 3.0, 0.5;
    for (const LeafRule rule : {LeafRule::Gradient, LeafRule::Newton}) {
        for (const bool weighted : {false, true}) {
            SCOPED_TRACE(std::string(rule == LeafRule::Newton ? "newton" : "gradient") +
                         (weighted ? " weighted" : ""));
            const Eigen::VectorXd cw = weighted ? class_weights : Eigen::VectorXd::Ones(3);
            const Eigen::VectorXd* w = weighted ? &data.w : nullptr;
            OstrelMulticlassClassifier est(config(3));
            est.fit(data.X, data.Y, cw, w, softmax_options(rule, true));
            EXPECT_EQ(est.class_base_predictions(), ostrel::centred_log_priors(data.Y, w));

            replay::Set set{data.X, data.Y, est.class_base_predictions().transpose().replicate(data.X.rows(), 1),
                            weighted ? data.w : Eigen::VectorXd(), est.binner().transform(data.X)};
            const replay::Rule expected{rule, 1e-3, 2.0 / 3.0};
            for (std::int32_t round = 0; round < 3; ++round) {
                replay::expect_round(est, class_lists(est), round, set, replay::softmax_gradients(cw), expected);
            }
            // The training rows' scores are the replayed ones.
            EXPECT_TRUE(est.train_predictions_multi().isApprox(set.F, 1e-12));
        }
    }
}

// Geometry path without refits: kept rows carry their labels, synthetic rows
// interpolated labels; their class weight is the weight of the largest.
TEST(SoftmaxLoss, GeometryRoundsReplayOnTheResampledSet) {
    const Labelled data = labelled(200, 15);
    OstrelConfig cfg = config(3);
    cfg.refit_interval = 0;
    Eigen::VectorXd cw(3);
    cw << 2.0, 1.0, 0.5;
    OstrelMulticlassClassifier est(cfg);
    est.fit(data.X, data.Y, cw, &data.w, softmax_options(LeafRule::Newton, false));
    ASSERT_TRUE(est.model() && est.model()->fitted);

    OstrelMulticlassClassifier probe(cfg);
    std::shared_ptr<pelm::PELM> slot;
    const auto R = probe.do_resample(data.X, Eigen::VectorXd(data.Y.col(0)), 0, slot, &data.w);
    ASSERT_GT(R.n_synthetic, 0);
    replay::Set set{R.X, Eigen::MatrixXd::Zero(R.X.rows(), 3),
                    est.class_base_predictions().transpose().replicate(R.X.rows(), 1), R.w,
                    est.binner().transform(R.X)};
    for (std::size_t r = 0; r < R.reduced_indices.size(); ++r) {
        set.T.row(static_cast<Eigen::Index>(r)) = data.Y.row(R.reduced_indices[r]);
    }
    replay::assign_synthetic(probe, *slot, R, set.T);
    const replay::Rule rule{LeafRule::Newton, 1e-3, 2.0 / 3.0};
    for (std::int32_t round = 0; round < 3; ++round) {
        replay::expect_round(est, class_lists(est), round, set, replay::softmax_gradients(cw), rule);
    }
}

// A refit resamples on the length of each row's class-weighted gradient
// vector and gives the new set targets G + p(F_r) of the carried unweighted
// residuals G; the round then weighs them by the rows' classes once.
TEST(SoftmaxLoss, RefitRoundReplaysExactly) {
    const Labelled data = labelled(150, 17);
    OstrelConfig cfg = config(2);
    cfg.refit_interval = 2;
    cfg.noise_guard = false;  // the refit always resamples
    Eigen::VectorXd cw(3);
    cw << 1.0, 1.0, 3.0;
    OstrelMulticlassClassifier before(cfg);  // the state just before the refit
    before.fit(data.X, data.Y, cw, nullptr, softmax_options(LeafRule::Newton, false));
    cfg.n_rounds = 3;
    OstrelMulticlassClassifier est(cfg);
    est.fit(data.X, data.Y, cw, nullptr, softmax_options(LeafRule::Newton, false));

    const Eigen::MatrixXd& F_t = before.train_predictions_multi();
    const Eigen::MatrixXd G = data.Y - replay::softmax(F_t);
    Eigen::VectorXd signal(G.rows());
    for (Eigen::Index i = 0; i < G.rows(); ++i) {
        Eigen::Index label = 0;
        data.Y.row(i).maxCoeff(&label);
        double sq = 0.0;
        for (Eigen::Index k = 0; k < 3; ++k) sq += (cw[label] * G(i, k)) * (cw[label] * G(i, k));
        signal[i] = std::sqrt(sq);
    }
    OstrelMulticlassClassifier probe(cfg);
    std::shared_ptr<pelm::PELM> slot;
    probe.do_resample(data.X, Eigen::VectorXd(data.Y.col(0)), 0, slot);
    const auto R = probe.do_resample(data.X, signal, 2, slot);
    ASSERT_GT(R.n_synthetic, 0);
    EXPECT_EQ(est.last_noise_modulation(), R.noise_modulation);

    const Eigen::Index kept = static_cast<Eigen::Index>(R.reduced_indices.size());
    replay::Set set{R.X, Eigen::MatrixXd(R.X.rows(), 3), Eigen::MatrixXd(R.X.rows(), 3), Eigen::VectorXd(),
                    est.binner().transform(R.X)};
    for (Eigen::Index i = 0; i < kept; ++i) {
        set.T.row(i) = G.row(R.reduced_indices[i]);
        set.F.row(i) = F_t.row(R.reduced_indices[i]);
    }
    replay::assign_synthetic(probe, *slot, R, set.T);
    set.F.bottomRows(R.n_synthetic) = before.predict_raw_multi(R.X.bottomRows(R.n_synthetic));
    set.T += replay::softmax(set.F);
    replay::expect_round(est, class_lists(est), 2, set, replay::softmax_gradients(cw),
                         replay::Rule{LeafRule::Newton, 1e-3, 2.0 / 3.0});
}

}  // namespace
