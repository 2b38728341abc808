// The fit's interruption check: asked before every round and between the
// steps of a geometry refit, it ends the fit with FitInterrupted and leaves
// the estimator unfitted; a check that never stops changes nothing.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "ostrel/fit_interrupt.h"
#include "ostrel/fit_options.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "regression_data.h"

namespace {

using ostrel::FitInterrupt;
using ostrel::FitInterrupted;
using ostrel::FitOptions;
using ostrel::OstrelConfig;
using ostrel::OstrelRegressor;

OstrelConfig config(int rounds, int d_geom_threshold) {
    OstrelConfig c;
    c.n_rounds = rounds;
    c.d_geom_threshold = d_geom_threshold;
    c.refit_interval = 5;
    c.n_bins = 16;
    return c;
}

// Options whose check counts its polls and stops at poll `stop_at` (never
// when 0); asked every time (interval 0).
FitOptions counting(int& polls, int stop_at) {
    FitOptions options;
    options.interrupt = std::make_shared<FitInterrupt>(
        [&polls, stop_at] { return ++polls == stop_at; }, std::chrono::steady_clock::duration::zero());
    return options;
}

TEST(FitInterrupt, PolledOncePerRoundOnThePlainPathAndInsideRefitsOnTheGeometryPath) {
    const test_data::Data d = test_data::make_data(200, 3, 1);
    int plain_polls = 0;
    OstrelRegressor plain(config(20, 100));
    plain.fit_boosting(d.X, d.y, nullptr, counting(plain_polls, 0));
    EXPECT_EQ(plain_polls, 20);
    int geometry_polls = 0;
    OstrelRegressor geometry(config(20, 0));
    geometry.fit_boosting(d.X, d.y, nullptr, counting(geometry_polls, 0));
    // The first resampling and the refits at rounds 5, 10, 15 are asked too.
    EXPECT_GT(geometry_polls, 20 + 4);
}

TEST(FitInterrupt, StopsTheFitAndLeavesTheEstimatorUnfitted) {
    const test_data::Data d = test_data::make_data(200, 3, 2);
    for (const int threshold : {100, 0}) {
        OstrelRegressor reg(config(50, threshold));
        reg.fit_boosting(d.X, d.y);  // fitted before
        int polls = 0;
        EXPECT_THROW(reg.fit_boosting(d.X, d.y, nullptr, counting(polls, 7)), FitInterrupted);
        EXPECT_EQ(polls, 7);
        EXPECT_FALSE(reg.is_fitted());
        EXPECT_THROW(reg.predict(d.X), std::runtime_error);
    }
    Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(200, 3);
    for (int i = 0; i < 200; ++i) Y(i, d.X(i, 0) < -0.7 ? 0 : (d.X(i, 0) < 0.7 ? 1 : 2)) = 1.0;
    ostrel::OstrelMulticlassClassifier multi(config(50, 100));
    int polls = 0;
    EXPECT_THROW(multi.fit(d.X, Y, Eigen::Vector3d::Ones(), nullptr, counting(polls, 3)), FitInterrupted);
    EXPECT_FALSE(multi.is_fitted());
}

TEST(FitInterrupt, ACheckThatNeverStopsChangesNoResultAndWaitsItsInterval) {
    const test_data::Data d = test_data::make_data(200, 3, 3);
    OstrelRegressor without(config(30, 0));
    without.fit_boosting(d.X, d.y);
    int polls = 0;
    OstrelRegressor with(config(30, 0));
    with.fit_boosting(d.X, d.y, nullptr, counting(polls, 0));
    EXPECT_EQ(with.predict(d.X), without.predict(d.X));
    // An interval longer than the fit: never asked.
    int slow_polls = 0;
    FitOptions slow;
    slow.interrupt = std::make_shared<FitInterrupt>([&slow_polls] { return ++slow_polls > 0; },
                                                    std::chrono::hours(1));
    OstrelRegressor reg(config(30, 0));
    reg.fit_boosting(d.X, d.y, nullptr, slow);
    EXPECT_EQ(slow_polls, 0);
    EXPECT_TRUE(reg.is_fitted());
}

}  // namespace
