// The regressor's quantile, Huber and log-link (Poisson, Gamma, Tweedie)
// losses: pseudo-residuals and hessians against finite differences of the
// losses, the exact inverse of the log-link pseudo-residuals, weighted
// quantiles, each loss's own leaf values against a direct computation, the
// targets each refuses, and whole fits: unit weights give the unweighted fit
// bit for bit, the held-out loss is the loss's own, and a loss chosen by the
// fit's options overrides the configuration's lenient reading.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "regression_data.h"

#include "ostrel/fit_options.h"
#include "ostrel/huber_loss.h"
#include "ostrel/log_link_loss.h"
#include "ostrel/regression_losses.h"
#include "ostrel/regressor.h"
#include "ostrel/weighted_quantile.h"
#include "pelm/pcg64.h"

namespace {

using ostrel::LossOptions;
using ostrel::RegressionLoss;
using ostrel::SingleOutputLoss;

// Power 1.4 lies strictly between the Poisson case 1 and the Gamma case 2, so the Tweedie loss
// here is neither of them. An alpha of 0.3 gives the pinball loss different slopes on its two
// sides: the pseudo-residual is 0.3 when y is above F and -0.7 when it is below, so swapped sides
// would show. The loss reads the options that apply to its own kind.
std::unique_ptr<SingleOutputLoss> make(RegressionLoss loss, double alpha = 0.3, double delta = 0.7) {
    LossOptions options;
    options.alpha = alpha;
    options.huber_delta = delta;
    options.power = 1.4;
    return ostrel::make_regression_loss(loss, options, nullptr);
}

// With a single row, a loss averaged over the rows equals the loss of that row, so a derivative by
// F needs no factor for the row count.
Eigen::VectorXd one(double v) { return Eigen::VectorXd::Constant(1, v); }

// d/dF of a one-row loss by central differences.
double slope(const std::function<double(double)>& f, double F) {
    // The truncation error of a central difference shrinks with h squared, while its rounding
    // error grows as h shrinks. At 1e-6 both stay far below the tolerance of 1e-5 used by the
    // callers.
    const double h = 1e-6;
    return (f(F + h) - f(F - h)) / (2.0 * h);
}

// One target y with the raw score F it is compared to. Under a log link the prediction is exp(F),
// so F may be negative even where y may not.
struct Point {
    double y;
    double F;
};

// Rows away from the kinks of the pinball and Huber losses (|y - F| != 0, delta).
const std::vector<Point> kPoints = {{2.0, 0.3}, {0.4, 1.2}, {3.5, -0.2}, {0.0, 0.5}, {1.0, 0.0}};

// The losses are tested through their public interface alone: loss() is differentiated numerically
// and compared with gradients(), then gradients() is differentiated and compared with hessians().
// An error shared by a gradient and its hessian is still caught by the first comparison.
TEST(RegressionLossRules, PseudoResidualsAndHessiansAreFiniteDifferencesOfTheLoss) {
    // Log-link losses report the deviance, twice the loss they descend.
    const std::vector<std::pair<RegressionLoss, double>> losses = {
        {RegressionLoss::Quantile, 1.0}, {RegressionLoss::Huber, 1.0},  {RegressionLoss::Poisson, 0.5},
        {RegressionLoss::Gamma, 0.5},    {RegressionLoss::Tweedie, 0.5},
    };
    // The scale turns the slope of the reported loss into the slope of the loss that is descended.
    // For Poisson with y = 2 and F = 0.3 the deviance has slope 2 (exp(0.3) - 2) = -1.300, and
    // -0.5 times that is 0.650, which is y - exp(F).
    for (const auto& [kind, scale] : losses) {
        const auto loss = make(kind);
        for (const Point& p : kPoints) {
            if (kind == RegressionLoss::Gamma && p.y == 0.0) continue;  // outside its domain
            const auto row_loss = [&](double F) { return loss->loss(one(p.y), one(F)); };
            const double g = loss->gradients(one(p.y), one(p.F))[0];
            SCOPED_TRACE("loss " + std::to_string(static_cast<int>(kind)) + " y " + std::to_string(p.y));
            // gradients() returns the negative derivative, the direction in which the score should
            // move, hence the minus sign. The Poisson and Tweedie rows with y = 0 also need a loss
            // that stays finite there.
            EXPECT_NEAR(g, -scale * slope(row_loss, p.F), 1e-5);
            if (!loss->has_hessians()) continue;
            const auto row_gradient = [&](double F) { return loss->gradients(one(p.y), one(F))[0]; };
            // No scale appears here because the pseudo-residuals already belong to the descended
            // loss. For Poisson the pseudo-residual y - exp(F) has slope -exp(F), so the hessian
            // at F = 0.3 is about 1.350 whatever y is.
            EXPECT_NEAR(loss->hessians(one(p.y), one(p.F))[0], -slope(row_gradient, p.F), 1e-5);
        }
    }
}

// targets() takes pseudo-residuals and the scores they were computed at, and must give back the y
// behind them. For Poisson this is g + exp(F): y = 0 at F = -1 gives g = -0.368, and adding
// exp(-1) returns to 0.
TEST(RegressionLossRules, LogLinkTargetsInvertThePseudoResiduals) {
    Eigen::VectorXd y(4), F(4);
    y << 0.0, 0.5, 3.0, 12.0;
    F << -1.0, 0.2, 1.5, 0.0;
    for (const RegressionLoss kind : {RegressionLoss::Poisson, RegressionLoss::Tweedie}) {
        const auto loss = make(kind);
        const Eigen::VectorXd back = loss->targets(loss->gradients(y, F), F);
        // The bound is relative for large targets and absolute near zero, so the row with y = 0
        // can be tested too.
        for (Eigen::Index i = 0; i < 4; ++i) EXPECT_NEAR(back[i], y[i], 1e-12 * (1.0 + y[i]));
    }
    const auto gamma = make(RegressionLoss::Gamma);
    // Gamma needs strictly positive targets, so the shift turns the 0 of the first row into 0.25.
    const Eigen::VectorXd positive = y.array() + 0.25;
    // The Gamma pseudo-residual is y exp(-F) - 1 and cannot fall below -1 for y >= 0. Inverting -3
    // at F = 0 would give (-3 + 1) * 1 = -2, and the result is held at 0 instead.
    EXPECT_TRUE(gamma->targets(gamma->gradients(positive, F), F).isApprox(positive, 1e-12));
    // A pseudo-residual no target gives (a synthetic row's) comes back as 0, not below.
    EXPECT_EQ(gamma->targets(one(-3.0), one(0.0))[0], 0.0);
}

TEST(RegressionLossRules, WeightedQuantileIsTheFirstValueWhoseCumulativeWeightReachesTheLevel) {
    Eigen::VectorXd y(5), w(5);
    y << 4.0, 1.0, 3.0, 2.0, 5.0;
    w << 1.0, 2.0, 0.0, 1.0, 4.0;  // sorted: 1 (2), 2 (1), 3 (0), 4 (1), 5 (4); total 8
    EXPECT_EQ(ostrel::weighted_quantile(y, &w, 0.25), 1.0);   // 2 >= 2
    EXPECT_EQ(ostrel::weighted_quantile(y, &w, 0.3), 2.0);    // 3 >= 2.4
    EXPECT_EQ(ostrel::weighted_quantile(y, &w, 0.5), 4.0);    // 4 >= 4; the weightless 3 never counts
    // The level is now 0.51 * 8 = 4.08. The cumulative weight at value 4 is 4 and falls just
    // short, so the answer moves on to 5.
    EXPECT_EQ(ostrel::weighted_quantile(y, &w, 0.51), 5.0);
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(5);
    // The levels 0.2 and 0.6 land exactly on the ranks 1 and 3 of five rows. They show that
    // reaching the level is enough and that it need not be exceeded.
    for (const double alpha : {0.1, 0.2, 0.5, 0.6, 0.9, 0.99}) {
        // Rank ceil(alpha n) - 1 of the sorted values 1..5.
        EXPECT_EQ(ostrel::weighted_quantile(y, nullptr, alpha), std::ceil(alpha * 5.0)) << alpha;
        EXPECT_EQ(ostrel::weighted_quantile(y, &ones, alpha), ostrel::weighted_quantile(y, nullptr, alpha));
    }
    const Eigen::VectorXd none = Eigen::VectorXd::Zero(5);
    EXPECT_EQ(ostrel::weighted_quantile(y, &none, 0.5), 3.0);  // weights summing to 0 are ignored
}

// Leaves 0 and 1 of six rows, weighted, with residuals t - F = r.
struct LeafFixture {
    // Even rows fall in leaf 0 and odd rows in leaf 1, so a method that took the rows of a leaf to
    // be contiguous would fail.
    Eigen::VectorXi leaf{{0, 1, 0, 1, 0, 1}};
    Eigen::VectorXd t{{3.0, 1.0, -2.0, 2.0, 5.0, 1.5}};
    Eigen::VectorXd F{{1.0, 0.0, 0.0, 0.5, 1.0, 0.5}};  // r: 2, 1, -2, 1.5, 4, 1
    Eigen::VectorXd w{{1.0, 2.0, 3.0, 1.0, 1.0, 0.5}};
    // Filled by values() and kept as a member, so that a test can recompute a leaf from the same
    // pseudo-residuals the loss was given.
    Eigen::VectorXd g;

    // The pseudo-residuals are computed afresh from the current t and F, so a test may change t
    // before calling this. An empty result means that the loss has no leaf values of its own.
    std::vector<double> values(const SingleOutputLoss& loss) {
        g = loss.gradients(t, F);
        return loss.leaf_values(ostrel::LeafRows{leaf, 2, t, F, g, &w, 1e-3});
    }
};

TEST(RegressionLossLeaves, QuantileLeavesAreWeightedQuantilesOfTheResiduals) {
    LeafFixture rows;
    // Leaf 0: r -2 (3), 2 (1), 4 (1), total 5; leaf 1: r 1 (2.5), 1.5 (1), total 3.5.
    EXPECT_EQ(rows.values(*make(RegressionLoss::Quantile, 0.5)), (std::vector<double>{-2.0, 1.0}));
    // Leaf 0 needs 0.7 * 5 = 3.5: residual -2 brings 3 and residual 2 makes it 4. Leaf 1 needs
    // 2.45, which the 2.5 at residual 1 already covers.
    EXPECT_EQ(rows.values(*make(RegressionLoss::Quantile, 0.7)), (std::vector<double>{2.0, 1.0}));
    // Leaf 0 needs 4.5 and reaches it only at its last residual. Leaf 1 needs 3.15, more than the
    // 2.5 at residual 1, so it takes 1.5.
    EXPECT_EQ(rows.values(*make(RegressionLoss::Quantile, 0.9)), (std::vector<double>{4.0, 1.5}));
}

TEST(RegressionLossLeaves, HuberLeavesAreTheMedianPlusTheMeanClippedDeviation) {
    LeafFixture rows;
    // Leaf 0: median -2, deviations 0, 4, 6 clipped to 0, 0.7, 0.7 weighing 3, 1, 1.
    // Leaf 1: median 1, deviations 0, 0.5 weighing 2.5, 1.
    const std::vector<double> values = rows.values(*make(RegressionLoss::Huber, 0.5, 0.7));
    // The weight 3 belongs to the median row, whose deviation is 0, so it adds nothing to the sum
    // but still counts in the divisor: -2 + 1.4 / 5 = -1.72.
    EXPECT_DOUBLE_EQ(values[0], -2.0 + (0.7 + 0.7) / 5.0);
    EXPECT_DOUBLE_EQ(values[1], 1.0 + 0.5 / 3.5);
    // Without a threshold it is the alpha-quantile of the rows' |r|: 1, 1, 1.5, 2, 2, 4.
    const ostrel::HuberLoss by_quantile(std::nullopt, 0.5);
    // Half of six rows is rank 3, the 1.5. The weights of the fixture are not passed, so this
    // threshold counts rows.
    EXPECT_EQ(by_quantile.delta(rows.t, rows.F), 1.5);
}

TEST(RegressionLossLeaves, LogLinkLeavesAreNewtonSteps) {
    LeafFixture rows;
    // The fixture holds a target of -2, outside the domain of the log-link losses. After this the
    // targets are 3, 1, 2, 2, 5 and 1.5, which suit Gamma as well.
    rows.t = rows.t.cwiseAbs();
    for (const RegressionLoss kind : {RegressionLoss::Poisson, RegressionLoss::Gamma, RegressionLoss::Tweedie}) {
        const auto loss = make(kind);
        // This call must come before rows.g is read below, since it replaces the pseudo-residuals
        // with those of the current loss.
        const std::vector<double> values = rows.values(*loss);
        const Eigen::VectorXd h = loss->hessians(rows.t, rows.F);
        for (int l = 0; l < 2; ++l) {
            double num = 0.0, den = 0.0;
            for (int r = 0; r < 6; ++r) {
                if (rows.leaf[r] != l) continue;
                num += rows.w[r] * rows.g[r];
                den += rows.w[r] * h[r];
            }
            // The step is the weighted sum of pseudo-residuals over the weighted sum of hessians.
            // The 1e-3 handed over in LeafRows has no part in the expected value.
            EXPECT_DOUBLE_EQ(values[static_cast<std::size_t>(l)], num / den);
        }
    }
    // The other losses keep the fit's leaf rule.
    EXPECT_TRUE(rows.values(*make(RegressionLoss::SquaredError)).empty());
    EXPECT_TRUE(rows.values(*make(RegressionLoss::AbsoluteError)).empty());
}

TEST(RegressionLossRules, LogLinkLossesRefuseTargetsOutsideTheirDomain) {
    const auto expect_refused = [](RegressionLoss kind, const Eigen::VectorXd& y, bool training, const char* text) {
        try {
            // A loss that accepts the targets goes on to the next line and records a failure. An
            // exception of another type leaves the lambda and fails the test.
            make(kind)->check_targets(y, "y", training);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& e) {
            // The expected text is a fragment, so wording around it may change, but the rule, the
            // row index and the offending value must stay in the message.
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    expect_refused(RegressionLoss::Poisson, Eigen::VectorXd{{1.0, -0.5}}, true, "needs y >= 0, got y[1] = -0.5");
    // Zeros are legal Tweedie targets one by one, but with nothing else the mean is 0 and its
    // logarithm, the starting score, would be minus infinity.
    expect_refused(RegressionLoss::Tweedie, Eigen::VectorXd::Zero(3), true, "needs some y > 0");
    expect_refused(RegressionLoss::Gamma, Eigen::VectorXd{{1.0, 0.0}}, false, "needs y > 0, got y[1] = 0");
    make(RegressionLoss::Poisson)->check_targets(Eigen::VectorXd::Zero(3), "y", false);  // held-out zeros are fine
    // These last two calls assert nothing by themselves: an exception from either would fail the
    // test.
    make(RegressionLoss::Quantile)->check_targets(Eigen::VectorXd{{-1.0}}, "y", true);
}

// -- whole fits -------------------------------------------------------------------

struct CountData {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

CountData counts(int n, std::uint64_t seed) {
    const test_data::Data d = test_data::make_data(n, 4, seed);
    CountData out{d.X, Eigen::VectorXd(n)};
    pelm::Pcg64 rng(seed + 7);
    // The uniform factor has mean 1, so before rounding down the counts have mean exp(0.5 d.y).
    // With d.y = 2 a draw of 1.5 gives floor(4.08) = 4 and a draw of 0.3 gives 0, so zeros do
    // occur and Gamma fits need a shift.
    for (int i = 0; i < n; ++i) out.y[i] = std::floor(std::exp(0.5 * d.y[i]) * rng.uniform(0.0, 2.0));
    return out;
}

ostrel::OstrelConfig small_config(bool plain) {
    ostrel::OstrelConfig config;
    config.n_rounds = 12;
    config.d_geom_threshold = plain ? 100 : 0;
    // With 0 here the row count is past the minimum from the start, so the default expansion adds
    // no synthetic rows to the fit.
    config.min_train_samples = 0;
    return config;
}

// Only the kind of loss is set. Its parameters stay at their defaults, which the held-out test
// relies on when it builds the same loss again.
ostrel::FitOptions with_loss(RegressionLoss loss) {
    ostrel::FitOptions options;
    options.loss.loss = loss;
    return options;
}

const RegressionLoss kNewLosses[] = {RegressionLoss::Quantile, RegressionLoss::Huber, RegressionLoss::Poisson,
                                     RegressionLoss::Gamma, RegressionLoss::Tweedie};

TEST(RegressionLossFits, UnitWeightsGiveTheUnweightedFitOnBothPaths) {
    const CountData data = counts(300, 3);
    const Eigen::VectorXd y = data.y.array() + 0.5;  // positive for the Gamma loss
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(300);
    for (const bool plain : {true, false}) {
        for (const RegressionLoss kind : kNewLosses) {
            ostrel::OstrelRegressor a(small_config(plain)), b(small_config(plain));
            a.fit_boosting(data.X, y, nullptr, with_loss(kind));
            b.fit_boosting(data.X, y, &ones, with_loss(kind));
            // Equality is exact because multiplying by 1.0 changes no bits. The weighted code must
            // therefore also add its terms in the same order as the unweighted code.
            EXPECT_EQ(a.predict(data.X), b.predict(data.X)) << static_cast<int>(kind) << " plain " << plain;
        }
    }
}

TEST(RegressionLossFits, HeldOutLossIsTheLossOfTheFinalScores) {
    const CountData train = counts(300, 4), held = counts(120, 5);
    for (const RegressionLoss kind : kNewLosses) {
        const Eigen::VectorXd y = train.y.array() + 0.5, y_val = held.y.array() + 0.5;
        ostrel::OstrelRegressor est(small_config(true));
        const ostrel::FitRecord record =
            est.fit_boosting(train.X, y, held.X, y_val, ostrel::StoppingRule{}, nullptr, nullptr, with_loss(kind));
        // Built from default options, as with_loss leaves them. Other values here would measure a
        // different loss from the one the fit recorded.
        const auto loss = ostrel::make_regression_loss(kind, LossOptions(), nullptr);
        // The predictions go in as F, so for log-link losses predict() must return scores on the
        // log scale, not exp(F).
        const double expected = loss->loss(y_val, est.predict(held.X));
        EXPECT_NEAR(record.validation_loss.back(), expected, 1e-10 * std::abs(expected)) << static_cast<int>(kind);
        // Agreement alone would also hold for a model that learned nothing, so the held-out loss
        // must have fallen as well.
        EXPECT_LT(record.validation_loss.back(), record.validation_loss.front()) << static_cast<int>(kind);
    }
}

TEST(RegressionLossFits, FitOptionsChooseTheLossAndTheConfigurationStaysLenient) {
    const CountData data = counts(200, 6);
    ostrel::OstrelConfig named = small_config(true);
    named.loss = "poisson";  // read leniently: squared error
    ostrel::OstrelRegressor lenient(named), squared(small_config(true)), poisson(small_config(true));
    lenient.fit_boosting(data.X, data.y);
    squared.fit_boosting(data.X, data.y);
    poisson.fit_boosting(data.X, data.y, nullptr, with_loss(RegressionLoss::Poisson));
    EXPECT_EQ(lenient.predict(data.X), squared.predict(data.X));
    // The constant score that minimizes the Poisson loss solves exp(F) = mean(y), so the fit
    // starts from the logarithm of the mean.
    EXPECT_NEAR(poisson.base_prediction(), std::log(data.y.mean()), 1e-12);
    // Guards against the option being ignored, in which case both fits would use squared error and
    // agree.
    EXPECT_NE(poisson.predict(data.X), squared.predict(data.X));
    // Refused targets and parameters change nothing.
    const Eigen::VectorXd before = poisson.predict(data.X);
    Eigen::VectorXd negative = data.y;
    // One negative count among 200 is enough to refuse the whole fit.
    negative[5] = -1.0;
    EXPECT_THROW(poisson.fit_boosting(data.X, negative, nullptr, with_loss(RegressionLoss::Poisson)),
                 std::invalid_argument);
    ostrel::FitOptions bad = with_loss(RegressionLoss::Tweedie);
    // The power 2 itself is refused, so the end of the range is exclusive.
    bad.loss.power = 2.0;
    EXPECT_THROW(poisson.fit_boosting(data.X, data.y, nullptr, bad), std::invalid_argument);
    bad = with_loss(RegressionLoss::Quantile);
    // The pinball loss is piecewise linear and has no curvature to divide by, so a Newton leaf
    // rule cannot be combined with it.
    bad.leaf_rule = ostrel::LeafRule::Newton;
    EXPECT_THROW(poisson.fit_boosting(data.X, data.y, nullptr, bad), std::invalid_argument);
    // The estimator still predicts with its earlier fit, bit for bit, so targets and options must
    // be validated before any fitted state is touched.
    EXPECT_EQ(poisson.predict(data.X), before);
}

}  // namespace
