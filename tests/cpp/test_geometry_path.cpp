// The geometry path of the boosting loop: initial resampling, refit rounds,
// block switches, early stopping, the noise guard, discarded resamplings and
// the geometry state kept at the end of a fit.

#include <gtest/gtest.h>

#include "regression_data.h"
#include "recording_regressor.h"

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/regressor.h"
#include "ostrel/squared_error_loss.h"
#include "ostrel/training_block.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using ostrel::OstrelConfig;
using ostrel::OstrelRegressor;

using test_data::Data;
using test_data::make_data;

OstrelConfig geometry_config(int rounds, int refit_interval = 10) {
    OstrelConfig c;
    c.n_rounds = rounds;
    c.refit_interval = refit_interval;
    c.n_bins = 32;
    return c;
}


using testing_support::RecordingRegressor;

TEST(GeometryPath, ZeroRoundsStillResample) {
    const Data d = make_data(150, 3, 1);
    OstrelRegressor reg(geometry_config(0));
    reg.fit_boosting(d.X, d.y);
    EXPECT_TRUE(reg.is_fitted());
    EXPECT_TRUE(reg.learners().empty());
    EXPECT_GT(reg.n_init_reduced(), 0);
    EXPECT_EQ(reg.n_train(), 150);
    EXPECT_TRUE((reg.predict_raw(d.X).array() == reg.base_prediction()).all());
    ASSERT_TRUE(reg.model() && reg.model()->fitted);
    EXPECT_EQ(reg.X_z().rows(), 150);
    EXPECT_TRUE((reg.train_predictions().array() == reg.base_prediction()).all());
}

TEST(GeometryPath, RefitRoundsAndIncrementalScores) {
    const Data d = make_data(200, 3, 2);
    for (const int interval : {0, -3}) {
        RecordingRegressor reg(geometry_config(25, interval));
        reg.fit_boosting(d.X, d.y);
        EXPECT_EQ(reg.learners().size(), 25u);
        EXPECT_EQ(reg.calls.size(), 25u);  // one gradient request per round, no refits
        EXPECT_TRUE(reg.rho_trace().empty());
        EXPECT_TRUE(reg.yw_eff_trace().empty());
    }
    OstrelConfig c = geometry_config(25, 10);
    c.auto_noise = false;
    RecordingRegressor reg(c);
    reg.fit_boosting(d.X, d.y);
    ASSERT_EQ(reg.calls.size(), 27u);  // plus the training-row requests of rounds 10 and 20
    EXPECT_EQ(reg.rho_trace().size(), 2u);
    EXPECT_EQ(reg.yw_eff_trace().size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(reg.yw_eff_trace()[k], 0.2 * reg.rho_trace()[k]);
    // Calls 10 and 21 are the training rows at rounds 10 and 20: their scores,
    // kept incrementally, equal a prediction from the trees fitted so far.
    for (const auto& [call, round] : {std::pair{10, 10}, std::pair{21, 20}}) {
        const auto& rec = reg.calls[static_cast<std::size_t>(call)];
        ASSERT_EQ(rec.y.size(), 200);
        EXPECT_EQ(rec.y, d.y);
        EXPECT_EQ(rec.F, reg.predict_from_trees(d.X, round));
    }
    // The resampled set grew synthetic rows (n = 200 plans 1000 rows).
    EXPECT_GT(reg.calls[0].y.size(), 950);
    EXPECT_EQ(reg.n_init_reduced(), 140);
    EXPECT_EQ(reg.train_predictions(), reg.predict_raw(d.X));
}

TEST(GeometryPath, EarlyStoppingFromTheThirdRefitRound) {
    const Data d = make_data(150, 3, 3);
    OstrelConfig c = geometry_config(100, 7);
    c.convergence_tol = 1e9;  // any decrease is "too small"
    OstrelRegressor reg(c);
    reg.fit_boosting(d.X, d.y);
    EXPECT_EQ(reg.convergence_round(), 21);
    EXPECT_EQ(reg.learners().size(), 21u);
    EXPECT_EQ(reg.convergence_history().size(), 3u);
    EXPECT_TRUE(reg.model() && reg.model()->fitted);

    c.convergence_tol = 0.0;
    OstrelRegressor off(c);
    off.fit_boosting(d.X, d.y);
    EXPECT_EQ(off.convergence_round(), -1);
    EXPECT_EQ(off.learners().size(), 100u);
    EXPECT_TRUE(off.convergence_history().empty());
}

TEST(GeometryPath, BlockSwitchesAndReshuffle) {
    Data d = make_data(10, 2, 4);
    for (int i = 0; i < 10; ++i) d.y[i] = i;  // the targets name the rows
    OstrelConfig c = geometry_config(8, 2);
    c.auto_noise = false;
    c.sample_block_n = 3;
    c.random_state = 11;
    RecordingRegressor reg(c);
    reg.fit_boosting(d.X, d.y);
    EXPECT_EQ(reg.learners().size(), 8u);
    // The loop's scores cover the last block only: every training row is scored.
    EXPECT_EQ(reg.train_predictions(), reg.predict_raw(d.X));

    std::vector<std::int32_t> pass0(10), pass1(10);
    std::iota(pass0.begin(), pass0.end(), 0);
    std::iota(pass1.begin(), pass1.end(), 0);
    ostrel::block_shuffle(pass0, 11);
    ostrel::block_shuffle(pass1, 12);
    auto block_rows = [](const std::vector<std::int32_t>& p, int start) {
        return (Eigen::VectorXd(3) << p[start], p[start + 1], p[start + 2]).finished();
    };
    // Rounds 2, 4 and 6 first request gradients of the training rows (calls
    // 2, 5 and 8): blocks 1 and 2 of the first pass, then block 0 of a new pass.
    std::vector<Eigen::VectorXd> blocks;
    std::vector<Eigen::VectorXd> scores;
    ASSERT_EQ(reg.calls.size(), 11u);
    for (const std::size_t call : {2u, 5u, 8u}) {
        blocks.push_back(reg.calls[call].y);
        scores.push_back(reg.calls[call].F);
    }
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], block_rows(pass0, 3));
    EXPECT_EQ(blocks[1], block_rows(pass0, 6));
    EXPECT_EQ(blocks[2], block_rows(pass1, 0));
    // After a switch the block's scores are predicted by all trees so far.
    Eigen::MatrixXd X_block(3, 2);
    for (int k = 0; k < 3; ++k) X_block.row(k) = d.X.row(pass0[static_cast<std::size_t>(3 + k)]);
    EXPECT_EQ(scores[0], reg.predict_from_trees(X_block, 2));
    // The kept geometry model is the one of the last block; predictions cover all rows.
    EXPECT_EQ(reg.X_z().rows(), 3);
    EXPECT_EQ(reg.train_predictions().size(), 10);
}

TEST(GeometryPath, NonFiniteResamplingIsDiscarded) {
    const Data d = make_data(200, 3, 5);
    OstrelConfig c = geometry_config(22, 20);
    c.auto_noise = false;
    c.reduce_ratio = 1.0;  // every row is kept, the poisoned one too
    RecordingRegressor control(c);
    control.fit_boosting(d.X, d.y);
    RecordingRegressor poisoned(c);
    poisoned.poison_rows = 200;
    poisoned.fit_boosting(d.X, d.y);

    // Calls: rounds 0..19 on the resampled set, the training rows at round
    // 20, then the resampled set at rounds 20 and 21.
    ASSERT_EQ(poisoned.calls.size(), 23u);
    ASSERT_EQ(poisoned.calls[20].y.size(), 200);
    EXPECT_EQ(poisoned.calls[21].y, poisoned.calls[19].y);  // the previous set stays
    EXPECT_EQ(poisoned.calls[21].F.size(), poisoned.calls[19].F.size());
    EXPECT_NE(control.calls[21].y, control.calls[19].y);    // an accepted set brings new targets
    EXPECT_EQ(poisoned.learners().size(), 22u);
    EXPECT_TRUE(poisoned.predict_raw(d.X).allFinite());
    // The model kept the refit against the poisoned residuals.
    EXPECT_TRUE(poisoned.model() && poisoned.model()->fitted);
}

TEST(GeometryPath, DiscardWithoutSyntheticRowsTrainsOnTheSameRows) {
    // No synthetic rows (min_train_samples below n): the set's rows are kept
    // rows of the training block, dropped while a refit resamples and rebuilt
    // from the block when that resampling is discarded. The rounds after the
    // discard must fit exactly the trees of a fit that never refits.
    const Data d = make_data(200, 3, 9);
    OstrelConfig c = geometry_config(24, 20);
    c.auto_noise = false;
    c.reduce_ratio = 1.0;  // every row is kept, the poisoned one too
    c.min_train_samples = 50;
    RecordingRegressor poisoned(c);
    poisoned.poison_rows = 200;
    poisoned.fit_boosting(d.X, d.y);
    ASSERT_EQ(poisoned.calls.size(), 25u);  // the refit round asked for the training rows
    ASSERT_EQ(poisoned.calls[20].y.size(), 200);
    c.refit_interval = 0;
    OstrelRegressor never_refits(c);
    never_refits.fit_boosting(d.X, d.y);
    ASSERT_EQ(poisoned.learners().size(), 24u);
    EXPECT_EQ(poisoned.predict_raw(d.X), never_refits.predict_raw(d.X));
}

TEST(GeometryPath, DiscardAfterBlockSwitchUsesThePreviousRows) {
    Data d = make_data(40, 2, 6);
    OstrelConfig c = geometry_config(6, 3);
    c.sample_block_n = 20;
    c.auto_noise = false;
    c.reduce_ratio = 1.0;
    RecordingRegressor reg(c);
    reg.poison_rows = 20;
    reg.fit_boosting(d.X, d.y);
    EXPECT_EQ(reg.learners().size(), 6u);
    // Round 3 switches to block 1; its resampling is discarded, so round 3
    // trains on the first block's resampled set with recomputed scores.
    ASSERT_EQ(reg.calls[3].y.size(), 20);
    EXPECT_EQ(reg.calls[4].y, reg.calls[2].y);
    EXPECT_TRUE(reg.calls[4].F.allFinite());
    EXPECT_TRUE(reg.predict_raw(d.X).allFinite());
}

TEST(GeometryPath, NoiseGuardSkipsRefitsOnNoise) {
    const Data d = make_data(300, 3, 7);
    pelm::Pcg64 rng(99);
    Eigen::VectorXd noise(300);
    for (int i = 0; i < 300; ++i) noise[i] = rng.uniform(-1.0, 1.0);
    OstrelConfig c = geometry_config(41, 20);
    OstrelRegressor guarded(c);
    guarded.fit_boosting(d.X, noise);
    ASSERT_LT(guarded.init_noise_modulation(), 0.05);
    EXPECT_TRUE(guarded.rho_trace().empty());  // no refit ran
    EXPECT_EQ(guarded.last_noise_modulation(), guarded.init_noise_modulation());

    c.noise_guard = false;
    OstrelRegressor unguarded(c);
    unguarded.fit_boosting(d.X, noise);
    EXPECT_EQ(unguarded.rho_trace().size(), 2u);
}

TEST(GeometryPath, GeometryStateAndErrors) {
    const Data d = make_data(200, 4, 8);
    OstrelRegressor fresh(geometry_config(5));
    try {
        fresh.apply(d.X);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No geometry state: re-fit the model.");
    }

    OstrelRegressor reg(geometry_config(30));
    reg.fit_boosting(d.X, d.y);
    EXPECT_EQ(reg.to_z(d.X), reg.X_z());
    EXPECT_EQ(reg.apply(d.X), reg.partition_ids());
    EXPECT_EQ(reg.train_predictions(), reg.predict_raw(d.X));
    EXPECT_THROW(reg.to_z(Eigen::MatrixXd::Zero(3, 5)), std::invalid_argument);
    EXPECT_THROW(reg.apply(Eigen::MatrixXd::Zero(3, 3)), std::invalid_argument);

    // A later plain fit leaves the geometry state of the earlier geometry fit
    // (an estimator configured for the plain path, holding that fitted model).
    const Eigen::MatrixXd kept = reg.X_z();
    const pelm::PELM* model = reg.model().get();
    ostrel::OstrelConfig plain_config = reg.config();
    plain_config.d_geom_threshold = 10;
    OstrelRegressor plain(plain_config);
    plain.restore(reg.fitted_model());
    plain.fit_boosting(d.X, d.y);
    EXPECT_EQ(plain.model().get(), model);
    EXPECT_EQ(plain.X_z(), kept);
    EXPECT_EQ(plain.apply(d.X), plain.partition_ids());
}

TEST(GeometryPath, ClassifierFitsOnResampledTargets) {
    Data d = make_data(300, 3, 9);
    for (int i = 0; i < 300; ++i) d.y[i] = d.X(i, 0) + d.X(i, 1) > 0 ? 1.0 : 0.0;
    OstrelConfig c = geometry_config(60, 20);
    ostrel::OstrelClassifier clf(c);
    clf.fit_boosting(d.X, d.y);
    const Eigen::VectorXi labels = clf.predict(d.X);
    int correct = 0;
    for (int i = 0; i < 300; ++i) correct += labels[i] == static_cast<int>(d.y[i]) ? 1 : 0;
    EXPECT_GT(correct, 270);
    EXPECT_EQ(clf.train_predictions(), clf.predict_raw(d.X));
}

TEST(GeometryPath, HugeFiniteColumnIsReportedNotMistakenForNaN) {
    Eigen::MatrixXd X(40, 2);
    Eigen::VectorXd y(40);
    for (int i = 0; i < 40; ++i) {
        X(i, 0) = i;
        X(i, 1) = 1e308 * (1.0 + 0.01 * i);
        y[i] = i % 3;
    }
    OstrelRegressor reg(geometry_config(5));
    try {
        reg.fit_boosting(X, y);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("column 1 are too large to standardise"), std::string::npos) << what;
        EXPECT_EQ(what.find("NaN"), std::string::npos) << what;
    }
    EXPECT_FALSE(reg.is_fitted());
}

}  // namespace
