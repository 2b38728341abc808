// Held-out rows scored during a fit: the stopping rule, the losses, the
// incremental held-out scores, truncation to the best round and the state a
// truncated fit stores, for the plain and geometry paths of all three
// estimators.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/absolute_error_loss.h"
#include "ostrel/classifier.h"
#include "ostrel/config_choices.h"
#include "ostrel/held_out.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "ostrel/squared_error_loss.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using ostrel::FitOptions;
using ostrel::FitRecord;
using ostrel::LossTracker;
using ostrel::OstrelClassifier;
using ostrel::OstrelConfig;
using ostrel::OstrelMulticlassClassifier;
using ostrel::OstrelRegressor;
using ostrel::StoppingRule;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- the rule

struct RuleCase {
    const char* name;
    std::vector<double> losses;
    StoppingRule rule;
    int stop_at;  // index of the loss after which should_stop first holds; -1: never
    int best;     // best_count once all losses (up to the stop) are recorded
};

TEST(LossTracker, StopsAfterRoundsWithoutImprovementBeyondTol) {
    const std::vector<RuleCase> cases = {
        // An equal loss is no improvement: 8.0 at index 5 is the third miss.
        {"ties keep the earlier round", {10, 9, 8, 8.5, 8.2, 8.0, 7.0}, {3, 0.0}, 5, 2},
        // Gains of 0.05 and 1 - 0.9 (just below 0.1) do not count; 0.15 does.
        {"gains must exceed tol", {1.0, 0.95, 0.9, 0.85, 0.86}, {3, 0.1}, -1, 3},
        {"gains must exceed tol, short patience", {1.0, 0.95, 0.9, 0.85}, {2, 0.1}, 2, 0},
        {"NaN never improves", {1.0, kNaN, kNaN, 0.5}, {2, 0.0}, 2, 0},
        {"no improvement at all keeps no learner", {1.0, 2.0, 3.0}, {1, 0.0}, 1, 0},
        {"patience 0 never stops", {1.0, 2.0, 3.0, 0.5, 4.0}, {0, 0.0}, -1, 3},
    };
    for (const RuleCase& c : cases) {
        LossTracker tracker(c.rule);
        int stop_at = -1;
        for (std::size_t i = 0; i < c.losses.size(); ++i) {
            tracker.record(c.losses[i]);
            if (tracker.should_stop()) {
                stop_at = static_cast<int>(i);
                break;
            }
        }
        EXPECT_EQ(stop_at, c.stop_at) << c.name;
        EXPECT_EQ(tracker.best_count(), c.best) << c.name;
        EXPECT_EQ(tracker.losses().size(), stop_at < 0 ? c.losses.size() : static_cast<std::size_t>(stop_at + 1))
            << c.name;
    }
}

// ---------------------------------------------------------------- the losses

TEST(HeldOutLosses, HandValues) {
    const Eigen::Vector2d y(1.0, 2.0);
    const Eigen::Vector2d zero(0.0, 0.0);
    EXPECT_DOUBLE_EQ(ostrel::squared_error_loss(y, zero), 2.5);
    EXPECT_DOUBLE_EQ(ostrel::absolute_error_loss(y, Eigen::Vector2d(2.0, 0.0)), 1.5);

    const Eigen::Vector2d labels(1.0, 0.0);
    EXPECT_DOUBLE_EQ(ostrel::logistic_loss(labels, zero, 1.0), std::log(2.0));
    // Scores far beyond where s(F) rounds to 0 or 1 stay finite and exact.
    EXPECT_DOUBLE_EQ(ostrel::logistic_loss(labels, Eigen::Vector2d(-800.0, 800.0), 1.0), 800.0);
    EXPECT_DOUBLE_EQ(ostrel::logistic_loss(labels, Eigen::Vector2d(800.0, -800.0), 1.0), 0.0);
    // A positive row weighs pos_class_weight.
    const double l1 = std::log1p(std::exp(-2.0));
    EXPECT_DOUBLE_EQ(ostrel::logistic_loss(labels, Eigen::Vector2d(2.0, 0.0), 3.0),
                     (3.0 * l1 + std::log(2.0)) / 4.0);

    Eigen::MatrixXd Y(2, 3);
    Y << 1, 0, 0,  //
        0, 0, 1;
    const Eigen::Vector3d ones = Eigen::Vector3d::Ones();
    EXPECT_DOUBLE_EQ(ostrel::softmax_loss(Y, Eigen::MatrixXd::Zero(2, 3), ones), std::log(3.0));
    Eigen::MatrixXd F(2, 3);
    F << 1000, 0, 0,  //
        1000, 0, 0;
    // Row 0 is certain and right, row 1 certain and wrong by 1000.
    EXPECT_DOUBLE_EQ(ostrel::softmax_loss(Y, F, ones), 500.0);
    EXPECT_DOUBLE_EQ(ostrel::softmax_loss(Y, F, Eigen::Vector3d(1.0, 1.0, 3.0)), 750.0);
}

// ---------------------------------------------------------------- fixtures

struct Split {
    Eigen::MatrixXd X, X_val;
    Eigen::VectorXd y, y_val;  // targets, or 0/1 labels
    Eigen::MatrixXd Y, Y_val;  // one-hot labels of three classes
};

// A small, noisy problem that deep boosting at a high rate overfits within
// a few dozen rounds: rows on [-2, 2)^d, a smooth signal plus large noise.
Split make_split(int n, int n_val, int d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    pelm::NormalSource normal;
    auto fill = [&](Eigen::MatrixXd& X, Eigen::VectorXd& y, Eigen::MatrixXd& Y, int rows) {
        X.resize(rows, d);
        y.resize(rows);
        Y = Eigen::MatrixXd::Zero(rows, 3);
        for (int j = 0; j < d; ++j)
            for (int i = 0; i < rows; ++i) X(i, j) = rng.uniform(-2.0, 2.0);
        for (int i = 0; i < rows; ++i) {
            const double signal = std::sin(X(i, 0)) + 0.5 * X(i, 1);
            y[i] = signal + 1.5 * normal.next(rng);
            const double noisy = signal + normal.next(rng);
            Y(i, noisy < -0.5 ? 0 : (noisy < 0.5 ? 1 : 2)) = 1.0;
        }
    };
    Split s;
    fill(s.X, s.y, s.Y, n);
    fill(s.X_val, s.y_val, s.Y_val, n_val);
    return s;
}

// The same rows with 0/1 labels: the sign of the noisy target.
Split binary_labels(Split s) {
    for (Eigen::Index i = 0; i < s.y.size(); ++i) s.y[i] = s.y[i] > 0.0 ? 1.0 : 0.0;
    for (Eigen::Index i = 0; i < s.y_val.size(); ++i) s.y_val[i] = s.y_val[i] > 0.0 ? 1.0 : 0.0;
    return s;
}

OstrelConfig overfitting_config(int rounds, bool plain) {
    OstrelConfig c;
    c.n_rounds = rounds;
    c.learning_rate = 0.2;
    c.max_depth = 3;
    c.min_samples_leaf = 2;
    c.n_bins = 32;
    c.d_geom_threshold = plain ? 10 : 0;
    c.refit_interval = 5;
    c.min_train_samples = 400;  // keeps the synthetic expansion small
    // Refits resample every time and repartition against the residuals, so
    // the loop's geometry model keeps changing after the best round (the
    // tests wait 15 rounds, three refits, before stopping).
    c.noise_guard = false;
    c.pelm_n_partitions = 8;
    c.pelm_min_samples_leaf = 10;
    c.adaptive_y_weight = false;
    c.y_weight = 1.0;
    return c;
}

// The fixture's geometry model changes after the best round: a fit that ran
// as many rounds as the stopped one ends with other partitions.
template <typename Estimator, typename Fit>
void expect_model_moved(const OstrelConfig& config, int n_iter, const Estimator& as_if, Fit fit) {
    OstrelConfig c = config;
    c.n_rounds = n_iter;
    Estimator at_stop(c);
    fit(at_stop);
    ASSERT_NE(at_stop.partition_ids(), as_if.partition_ids()) << "fixture: the partitions never moved";
}

int first_argmin(const std::vector<double>& v) {
    return static_cast<int>(std::min_element(v.begin(), v.end()) - v.begin());
}

// The held-out loss each estimator scores its held-out rows with.
double held_out_loss(const OstrelRegressor& est, const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
    if (ostrel::regression_loss_code(est.config().loss) == ostrel::RegressionLoss::AbsoluteError) {
        return ostrel::AbsoluteErrorLoss().loss(y, F);
    }
    return ostrel::SquaredErrorLoss().loss(y, F);
}
double held_out_loss(const OstrelClassifier& est, const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
    return ostrel::LogisticLoss(est.config().pos_class_weight).loss(y, F);
}

// The record of a stopping fit (tol 0) against a fit of the same estimator
// without held-out rows: where it stopped, what it kept, and every recorded
// loss equal to the loss of the reference's first t learners on the
// held-out rows.
template <typename Estimator>
void expect_stopped_at_best(const Estimator& est, const Estimator& ref, const FitRecord& rec,
                            const Eigen::MatrixXd& X, const Eigen::MatrixXd& X_val, const Eigen::VectorXd& y_val,
                            int rounds, int patience) {
    ASSERT_LT(rec.n_iter, rounds) << "the fixture should overfit before the round budget ends";
    EXPECT_EQ(rec.validation_loss.size(), static_cast<std::size_t>(rec.n_iter) + 1);
    EXPECT_EQ(rec.n_iter, rec.best_iteration + patience);
    EXPECT_EQ(rec.best_iteration, first_argmin(rec.validation_loss));
    EXPECT_EQ(est.learners().size(), static_cast<std::size_t>(rec.best_iteration));
    for (int t = 0; t <= rec.n_iter; ++t) {
        EXPECT_EQ(rec.validation_loss[static_cast<std::size_t>(t)],
                  held_out_loss(est, y_val, ref.predict_from_trees(X_val, t)))
            << "round " << t;
    }
    const Eigen::VectorXd kept = est.predict_raw(X);
    const Eigen::VectorXd expected = ref.predict_from_trees(X, rec.best_iteration);
    for (Eigen::Index i = 0; i < X.rows(); ++i) ASSERT_EQ(kept[i], expected[i]) << "row " << i;
}

// Everything a geometry fit stores, compared exactly.
template <typename Estimator>
void expect_same_stored_state(const Estimator& a, const Estimator& b, const Eigen::MatrixXd& X_new) {
    ASSERT_TRUE(a.model() && b.model());
    EXPECT_EQ(a.X_z(), b.X_z());
    EXPECT_EQ(a.partition_ids(), b.partition_ids());
    EXPECT_EQ(a.train_predictions(), b.train_predictions());
    EXPECT_EQ(a.rho_trace(), b.rho_trace());
    EXPECT_EQ(a.yw_eff_trace(), b.yw_eff_trace());
    EXPECT_EQ(a.convergence_history(), b.convergence_history());
    EXPECT_EQ(a.convergence_round(), b.convergence_round());
    EXPECT_EQ(a.last_noise_modulation(), b.last_noise_modulation());
    EXPECT_EQ(a.init_noise_modulation(), b.init_noise_modulation());
    EXPECT_EQ(a.n_init_reduced(), b.n_init_reduced());
    EXPECT_EQ(a.to_z(X_new), b.to_z(X_new));
    EXPECT_EQ(a.apply(X_new), b.apply(X_new));
    EXPECT_EQ(a.model()->expander.fitted, b.model()->expander.fitted);
    EXPECT_EQ(a.model()->expander.params.size(), b.model()->expander.params.size());
}

// ---------------------------------------------------------------- single output

template <typename Estimator>
void check_single_output(const Split& s, const OstrelConfig& config, int patience, bool model_moves = true) {
    Estimator ref(config);
    ref.fit_boosting(s.X, s.y);
    Estimator est(config);
    const FitRecord rec = est.fit_boosting(s.X, s.y, s.X_val, s.y_val, StoppingRule{patience, 0.0});
    expect_stopped_at_best(est, ref, rec, s.X, s.X_val, s.y_val, config.n_rounds, patience);
    if (config.d_geom_threshold > 0) {
        EXPECT_FALSE(est.model());  // the plain path leaves the geometry state alone
        return;
    }
    // A refit happened after the best round, so the loop's model moved on.
    const int last_refit = (rec.n_iter - 1) / config.refit_interval * config.refit_interval;
    ASSERT_GE(last_refit, rec.best_iteration);

    // The stored state is that of a fit with n_rounds = best round.
    OstrelConfig short_config = config;
    short_config.n_rounds = rec.best_iteration;
    Estimator as_if(short_config);
    as_if.fit_boosting(s.X, s.y);
    expect_same_stored_state(est, as_if, s.X_val);
    if (config.adaptive_y_weight) {
        // One trace entry per refit round up to the best round, fewer than
        // the refit rounds run.
        EXPECT_FALSE(est.rho_trace().empty());
        EXPECT_LT(est.rho_trace().size(), static_cast<std::size_t>((rec.n_iter - 1) / config.refit_interval));
    }
    if (model_moves) {
        expect_model_moved(config, rec.n_iter, as_if, [&](Estimator& e) { e.fit_boosting(s.X, s.y); });
    }
}

TEST(EarlyStopping, RegressorPlainAndGeometry) {
    const Split s = make_split(160, 80, 3, 7);
    for (const bool plain : {true, false}) {
        for (const char* loss : {"squared_error", "absolute_error"}) {
            SCOPED_TRACE(std::string(plain ? "plain " : "geometry ") + loss);
            OstrelConfig c = overfitting_config(200, plain);
            c.loss = loss;
            check_single_output<OstrelRegressor>(s, c, 15);
        }
    }
    // Adaptive geometry weights: the refits append to the traces.
    OstrelConfig adaptive = overfitting_config(200, false);
    adaptive.adaptive_y_weight = true;
    adaptive.y_weight = 0.2;
    check_single_output<OstrelRegressor>(s, adaptive, 15, false);
}

TEST(EarlyStopping, ClassifierPlainAndGeometry) {
    const Split s = binary_labels(make_split(160, 80, 3, 8));
    for (const bool plain : {true, false}) {
        for (const double w : {1.0, 2.5}) {
            SCOPED_TRACE(std::string(plain ? "plain" : "geometry") + " pos_class_weight " + std::to_string(w));
            OstrelConfig c = overfitting_config(200, plain);
            c.pos_class_weight = w;
            check_single_output<OstrelClassifier>(s, c, 15);
        }
    }
}

TEST(EarlyStopping, GeometryWithBlockSamplingRestoresTheBestRoundsBlock) {
    const Split s = make_split(240, 80, 3, 9);
    OstrelConfig c = overfitting_config(200, false);
    c.sample_block_n = 80;  // three blocks; every refit switches block
    check_single_output<OstrelRegressor>(s, c, 15);
}

TEST(EarlyStopping, MonitoringOnlyKeepsEveryRoundBitIdentical) {
    const Split s = make_split(160, 80, 3, 10);
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "geometry");
        const OstrelConfig c = overfitting_config(40, plain);
        OstrelRegressor ref(c);
        ref.fit_boosting(s.X, s.y);
        OstrelRegressor est(c);
        const FitRecord rec = est.fit_boosting(s.X, s.y, s.X_val, s.y_val, StoppingRule{0, 0.0});
        EXPECT_EQ(rec.n_iter, 40);
        EXPECT_EQ(rec.best_iteration, 40);
        EXPECT_EQ(rec.validation_loss.size(), 41u);
        EXPECT_EQ(est.predict_raw(s.X_val), ref.predict_raw(s.X_val));
        EXPECT_EQ(est.train_predictions(), ref.train_predictions());
        EXPECT_EQ(est.partition_ids(), ref.partition_ids());
        EXPECT_EQ(rec.validation_loss.back(), held_out_loss(est, s.y_val, ref.predict_raw(s.X_val)));
    }
}

TEST(EarlyStopping, NoImprovementKeepsTheBaseScoreAlone) {
    // Held-out targets that fall where the training targets rise: every tree
    // moves the held-out scores the wrong way.
    Split s = make_split(120, 60, 2, 11);
    s.y = s.X.col(0);
    s.y_val = -s.X_val.col(0);
    OstrelConfig c = overfitting_config(50, true);
    OstrelRegressor est(c);
    const FitRecord rec = est.fit_boosting(s.X, s.y, s.X_val, s.y_val, StoppingRule{3, 0.0});
    EXPECT_EQ(rec.best_iteration, 0);
    EXPECT_EQ(rec.n_iter, 3);
    EXPECT_TRUE(est.learners().empty());
    EXPECT_TRUE(est.is_fitted());
    EXPECT_EQ(est.predict_raw(s.X_val), Eigen::VectorXd::Constant(60, est.base_prediction()));
}

// ---------------------------------------------------------------- multiclass

// Logits of the first `rounds` learners of every class.
Eigen::MatrixXd logits_of_first(const OstrelMulticlassClassifier& ref, int rounds, const Eigen::MatrixXd& X) {
    OstrelMulticlassClassifier copy = ref;
    ostrel::MulticlassModel classes = copy.multiclass_model();
    for (auto& list : classes.class_learners) list.erase(list.begin() + rounds, list.end());
    copy.restore_classes(std::move(classes));
    return copy.predict_raw_multi(X);
}

void check_multiclass(const Split& s, const OstrelConfig& config, const Eigen::VectorXd& weights, int patience) {
    OstrelMulticlassClassifier ref(config);
    ref.fit(s.X, s.Y, weights);
    OstrelMulticlassClassifier est(config);
    const FitRecord rec = est.fit(s.X, s.Y, weights, s.X_val, s.Y_val, StoppingRule{patience, 0.0});

    ASSERT_LT(rec.n_iter, config.n_rounds) << "the fixture should overfit before the round budget ends";
    EXPECT_EQ(rec.n_iter, rec.best_iteration + patience);
    EXPECT_EQ(rec.best_iteration, first_argmin(rec.validation_loss));
    for (const auto& list : est.class_learners()) EXPECT_EQ(list.size(), static_cast<std::size_t>(rec.best_iteration));
    for (int t = 0; t <= rec.n_iter; ++t) {
        EXPECT_EQ(rec.validation_loss[static_cast<std::size_t>(t)],
                  ostrel::softmax_loss(s.Y_val, logits_of_first(ref, t, s.X_val), est.class_weights()))
            << "round " << t;
    }
    // The cross-entropy of the probabilities predict_proba reports.
    const Eigen::MatrixXd P = est.predict_proba_multi(s.X_val);
    double ce = 0.0, total = 0.0;
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
        for (Eigen::Index k = 0; k < P.cols(); ++k) {
            ce -= s.Y_val(i, k) * weights[k] * std::log(P(i, k));
            total += s.Y_val(i, k) * weights[k];
        }
    }
    EXPECT_NEAR(ce / total, rec.validation_loss[static_cast<std::size_t>(rec.best_iteration)], 1e-12);

    OstrelConfig short_config = config;
    short_config.n_rounds = rec.best_iteration;
    OstrelMulticlassClassifier as_if(short_config);
    as_if.fit(s.X, s.Y, weights);
    EXPECT_EQ(est.predict_raw_multi(s.X_val), as_if.predict_raw_multi(s.X_val));
    EXPECT_EQ(est.train_predictions_multi(), as_if.train_predictions_multi());
    EXPECT_EQ(est.X_z(), as_if.X_z());
    EXPECT_EQ(est.partition_ids(), as_if.partition_ids());
    EXPECT_EQ(est.rho_trace(), as_if.rho_trace());
    EXPECT_EQ(est.last_noise_modulation(), as_if.last_noise_modulation());
    EXPECT_EQ(est.apply(s.X_val), as_if.apply(s.X_val));
    expect_model_moved(config, rec.n_iter, as_if, [&](OstrelMulticlassClassifier& e) { e.fit(s.X, s.Y, weights); });
}

TEST(EarlyStopping, MulticlassStopsKeepsBestRoundPerClass) {
    const Split s = make_split(180, 90, 3, 12);
    const OstrelConfig c = overfitting_config(150, false);
    check_multiclass(s, c, Eigen::Vector3d::Ones(), 15);
    check_multiclass(s, c, Eigen::Vector3d(1.0, 2.0, 0.5), 15);
    OstrelConfig blocks = c;
    blocks.sample_block_n = 60;
    check_multiclass(s, blocks, Eigen::Vector3d::Ones(), 15);
}

TEST(EarlyStopping, PlainMulticlassKeepsTheTrainingScoresOfTheBestRound) {
    const Split s = make_split(180, 90, 3, 12);
    const OstrelConfig c = overfitting_config(150, true);
    FitOptions plain;
    plain.plain = true;
    const Eigen::Vector3d weights(1.0, 2.0, 0.5);
    OstrelMulticlassClassifier est(c);
    const FitRecord rec = est.fit(s.X, s.Y, weights, s.X_val, s.Y_val, StoppingRule{15, 0.0}, nullptr, nullptr, plain);
    ASSERT_LT(rec.n_iter, c.n_rounds) << "the fixture should overfit before the round budget ends";
    OstrelConfig short_config = c;
    short_config.n_rounds = rec.best_iteration;
    OstrelMulticlassClassifier as_if(short_config);
    as_if.fit(s.X, s.Y, weights, nullptr, plain);
    EXPECT_EQ(est.train_predictions_multi(), as_if.train_predictions_multi());
    EXPECT_EQ(est.predict_raw_multi(s.X), as_if.predict_raw_multi(s.X));
}

// ---------------------------------------------------------------- errors

TEST(EarlyStopping, BadHeldOutRowsAreRefusedBeforeAnythingChanges) {
    const Split s = make_split(100, 30, 3, 13);
    const OstrelConfig c = overfitting_config(10, true);
    OstrelRegressor reg(c);
    reg.fit_boosting(s.X, s.y);
    const Eigen::VectorXd before = reg.predict_raw(s.X_val);

    Eigen::MatrixXd nan_X = s.X_val;
    nan_X(4, 2) = kNaN;
    Eigen::VectorXd inf_y = s.y_val;
    inf_y[7] = std::numeric_limits<double>::infinity();
    struct Case {
        Eigen::MatrixXd X_val;
        Eigen::VectorXd y_val;
        StoppingRule rule;
        std::string message;
    };
    const std::vector<Case> cases = {
        {s.X_val.leftCols(2), s.y_val, {5, 0.0}, "X_val has 2 columns but X has 3"},
        {s.X_val, s.y_val.head(20), {5, 0.0}, "y_val has 20 entries but X_val has 30 rows"},
        {Eigen::MatrixXd(0, 3), Eigen::VectorXd(0), {5, 0.0}, "X_val has no rows"},
        {nan_X, s.y_val, {5, 0.0}, "X_val contains NaN or infinity at row 4, column 2"},
        {s.X_val, inf_y, {5, 0.0}, "y_val contains NaN or infinity at row 7"},
        {s.X_val, s.y_val, {-1, 0.0}, "n_iter_no_change must be >= 0, got -1"},
        {s.X_val, s.y_val, {5, kNaN}, "tol must be a finite number >= 0, got nan"},
        {s.X_val, s.y_val, {5, -1e-3}, "tol must be a finite number >= 0, got -0.001"},
    };
    for (const Case& k : cases) {
        try {
            reg.fit_boosting(s.X, s.y, k.X_val, k.y_val, k.rule);
            ADD_FAILURE() << "accepted: " << k.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), k.message);
        }
        EXPECT_EQ(reg.learners().size(), 10u);
        EXPECT_EQ(reg.predict_raw(s.X_val), before);
    }

    OstrelMulticlassClassifier multi(c);
    try {
        multi.fit(s.X, s.Y, Eigen::Vector3d::Ones(), s.X_val, s.Y_val.leftCols(2), StoppingRule{5, 0.0});
        ADD_FAILURE() << "accepted Y_val with two classes";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Y_val has 2 class columns but Y has 3");
    }
    EXPECT_FALSE(multi.is_fitted());
    // Its losses cover all classes: there is no single-output fit to run.
    EXPECT_THROW(multi.fit_boosting(s.X, s.y), std::logic_error);
}

}  // namespace
