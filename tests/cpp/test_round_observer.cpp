// The fit's round observer: told after every round, able to end the fit; its
// training rows scored every round like held-out rows; and a caller's
// held-out metric in place of the loss.

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/fit_options.h"
#include "ostrel/held_out.h"
#include "ostrel/regressor.h"
#include "ostrel/round_observer.h"
#include "regression_data.h"

namespace {

using ostrel::FitOptions;
using ostrel::OstrelConfig;
using ostrel::OstrelRegressor;
using ostrel::RoundObserver;
using ostrel::RoundReport;
using ostrel::StoppingRule;

// Shared settings in which only the round count varies, so two fits on the same data differ in
// nothing but how long they run.
OstrelConfig plain(int rounds) {
    OstrelConfig c;
    c.n_rounds = rounds;
    c.d_geom_threshold = 100;
    c.n_bins = 16;
    return c;
}

TEST(RoundObserver, HearsEveryRoundAndEndsTheFitWhereItSays) {
    const test_data::Data d = test_data::make_data(300, 3, 4);
    FitOptions options;
    options.observer = std::make_shared<RoundObserver>();
    std::vector<RoundReport> reports;
    // The return value steers the fit: true ends it after the round just reported, false lets it
    // go on. Here the sixth report returns true, so 34 of the 40 rounds never run.
    options.observer->on_round = [&reports](const RoundReport& r) {
        reports.push_back(r);
        return r.rounds == 6;
    };
    OstrelRegressor reg(plain(40));
    reg.fit_boosting(d.X, d.y, nullptr, options);
    ASSERT_EQ(reports.size(), 6u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].rounds, static_cast<int>(i) + 1);
        // Neither loss has rows to be computed on, as the observer holds no X and Y and the fit
        // gets no held-out set, so both are NaN.
        EXPECT_TRUE(std::isnan(reports[i].train_loss) && std::isnan(reports[i].validation_loss));
    }
    EXPECT_EQ(reg.learners().size(), 6u);
    // The round that asked to stop is kept, and the exact comparison demands that stopping at 6 of
    // 40 gives the same model as configuring 6 rounds.
    OstrelRegressor six(plain(6));
    six.fit_boosting(d.X, d.y);
    EXPECT_EQ(reg.predict(d.X), six.predict(d.X));
}

TEST(RoundObserver, TrainingRowsScoreLikeTheSameRowsHeldOut) {
    const test_data::Data d = test_data::make_data(300, 3, 5);
    const Eigen::MatrixXd rows = d.X.topRows(100);
    const Eigen::VectorXd targets = d.y.head(100);
    FitOptions options;
    options.observer = std::make_shared<RoundObserver>();
    // The same 100 rows go in twice, here and as the held-out set below, so both loss curves must
    // match exactly.
    options.observer->X = rows;
    options.observer->Y = targets;
    std::vector<double> heard;
    options.observer->on_round = [&heard](const RoundReport& r) {
        heard.push_back(r.train_loss);
        return false;
    };
    OstrelRegressor reg(plain(15));
    const ostrel::FitRecord record = reg.fit_boosting(d.X, d.y, rows, targets, StoppingRule{}, nullptr, nullptr, options);
    const std::vector<double>& train = options.observer->train_loss;
    // One entry for the base score before any round, then one for each of the 15 rounds; on_round
    // first hears entry 1, hence the begin() + 1 below.
    ASSERT_EQ(train.size(), 16u);
    EXPECT_EQ(train, record.validation_loss);
    EXPECT_EQ(std::vector<double>(train.begin() + 1, train.end()), heard);
}

TEST(RoundObserver, AHeldOutMetricReplacesTheLossForStopping) {
    const test_data::Data d = test_data::make_data(300, 3, 6);
    const Eigen::MatrixXd X_val = d.X.bottomRows(80);
    const Eigen::VectorXd y_val = d.y.tail(80);
    FitOptions options;
    // Best at the base score: every later round is worse.
    int calls = 0;
    // Lower is better, and the scores themselves are ignored: successive calls return 0, 1, 2 and
    // so on.
    options.held_out_metric = [&calls](const ostrel::Columns& F) {
        EXPECT_EQ(F.size(), 1u);
        EXPECT_EQ(F[0].size(), 80);
        return static_cast<double>(calls++);
    };
    OstrelRegressor reg(plain(50));
    const ostrel::FitRecord record =
        reg.fit_boosting(d.X, d.y, X_val, y_val, StoppingRule{4, 0.0}, nullptr, nullptr, options);
    // Value 0 belongs to the base score; rounds 1 to 4 fail to improve on it, which uses up the
    // patience of 4.
    EXPECT_EQ(record.validation_loss, (std::vector<double>{0, 1, 2, 3, 4}));
    EXPECT_EQ(record.n_iter, 4);
    EXPECT_EQ(record.best_iteration, 0);
    // n_iter counts the rounds run, while the model is cut back to the best iteration, here 0,
    // leaving no learners.
    EXPECT_TRUE(reg.learners().empty());
}

}  // namespace
