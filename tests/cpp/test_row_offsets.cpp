// Per-row offsets of the raw score: the best constant given the offsets by
// each kind of loss (the residual losses by their start on y - o, the
// others by Newton steps) against closed forms, and the refusals of offsets
// of the wrong shape or not finite.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "ostrel/regression_losses.h"
#include "ostrel/row_offsets.h"
#include "pelm/pcg64.h"

namespace {

using ostrel::Columns;

struct Rows {
    Eigen::VectorXd y, w, o;
};

Rows counts(int n) {
    pelm::Pcg64 rng(7);
    Rows r{Eigen::VectorXd(n), Eigen::VectorXd(n), Eigen::VectorXd(n)};
    for (int i = 0; i < n; ++i) {
        r.o[i] = std::log(0.2 + 5.0 * rng.uniform());
        r.y[i] = std::floor(4.0 * rng.uniform());
        r.w[i] = 0.5 + rng.uniform();
    }
    return r;
}

std::unique_ptr<ostrel::SingleOutputLoss> make(ostrel::RegressionLoss loss) {
    ostrel::LossOptions options;
    options.power = 1.5;
    return ostrel::make_regression_loss(loss, options, nullptr);
}

TEST(RowOffsets, SquaredErrorStartsAtTheWeightedMeanOfTheShiftedTargets) {
    const Rows r = counts(200);
    const auto loss = make(ostrel::RegressionLoss::SquaredError);
    const double c = ostrel::offset_initial_scores(*loss, {r.y}, &r.w, {r.o})[0];
    const double expected = r.w.dot(r.y - r.o) / r.w.sum();
    EXPECT_NEAR(c, expected, 1e-12 * std::abs(expected));
}

TEST(RowOffsets, LogLinkLossesSolveTheirFirstOrderCondition) {
    const Rows r = counts(300);
    // Poisson: exp(c) = Σ w y / Σ w exp(o); Tweedie p: Σ w y e^{(1-p)o} / Σ w e^{(2-p)o}.
    const Eigen::ArrayXd e = r.o.array().exp();
    const double poisson = std::log((r.w.array() * r.y.array()).sum() / (r.w.array() * e).sum());
    const double tweedie = std::log((r.w.array() * r.y.array() * e.pow(-0.5)).sum() / (r.w.array() * e.pow(0.5)).sum());
    const auto p = make(ostrel::RegressionLoss::Poisson);
    const auto t = make(ostrel::RegressionLoss::Tweedie);
    EXPECT_NEAR(ostrel::offset_initial_scores(*p, {r.y}, &r.w, {r.o})[0], poisson, 1e-12);
    EXPECT_NEAR(ostrel::offset_initial_scores(*t, {r.y}, &r.w, {r.o})[0], tweedie, 1e-12);
}

TEST(RowOffsets, AbsoluteErrorStartsAtTheMedianOfTheShiftedTargets) {
    const Rows r = counts(101);
    const auto loss = make(ostrel::RegressionLoss::AbsoluteError);
    const Eigen::VectorXd shifted = r.y - r.o;
    EXPECT_EQ(ostrel::offset_initial_scores(*loss, {r.y}, nullptr, {r.o})[0],
              loss->initial_prediction(shifted, nullptr));
}

TEST(RowOffsets, RefusesOffsetsOfTheWrongShapeOrNotFinite) {
    ostrel::RowOffsets offsets;
    offsets.train = {Eigen::VectorXd::Zero(5)};
    EXPECT_NO_THROW(ostrel::check_row_offsets(offsets, 1, 5, -1, 0));
    EXPECT_THROW(ostrel::check_row_offsets(offsets, 1, 6, -1, 0), std::invalid_argument);
    EXPECT_THROW(ostrel::check_row_offsets(offsets, 2, 5, -1, 0), std::invalid_argument);
    offsets.held = {Eigen::VectorXd::Zero(3)};
    EXPECT_THROW(ostrel::check_row_offsets(offsets, 1, 5, -1, 0), std::invalid_argument);  // no held-out rows
    EXPECT_NO_THROW(ostrel::check_row_offsets(offsets, 1, 5, 3, 0));
    offsets.train[0][2] = std::nan("");
    try {
        ostrel::check_row_offsets(offsets, 1, 5, 3, 0);
        FAIL() << "a NaN offset was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("at row 2"), std::string::npos) << e.what();
    }
}

}  // namespace
