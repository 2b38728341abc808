// Sample weights through the boosting engine: weighted initial scores and
// held-out losses, unit weights bit-identical to no weights on every
// estimator and path, weight-0 rows without influence on the trees, weights
// carried through block sampling and the geometry resampling, and the errors
// bad weights raise.

#include <gtest/gtest.h>

#include "regression_data.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/absolute_error_loss.h"
#include "ostrel/classifier.h"
#include "ostrel/held_out.h"
#include "ostrel/knn_assign.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "ostrel/squared_error_loss.h"
#include "ostrel/training_block.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using ostrel::FitRecord;
using ostrel::OstrelBase;
using ostrel::OstrelClassifier;
using ostrel::OstrelConfig;
using ostrel::OstrelMulticlassClassifier;
using ostrel::OstrelRegressor;
using ostrel::StoppingRule;

// NaN compares unequal to itself, so results that should be NaN are checked with std::isnan and
// not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a dynamic-size vector, the type whose address the weight parameters take; a fixed-size
// Eigen vector would not convert through a pointer.
Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (const double x : values) v[i++] = x;
    return v;
}

// Labels must lie in 0 to K - 1, as they index the columns directly: label 2 with K = 3 gives the
// row (0, 0, 1).
Eigen::MatrixXd one_hot(const Eigen::VectorXi& labels, int K) {
    Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(labels.size(), K);
    for (Eigen::Index i = 0; i < labels.size(); ++i) Y(i, labels[i]) = 1.0;
    return Y;
}

// Weights between 0 and 3 that repeat for the same seed. Tests that need weights of exactly 0 set
// them afterwards.
Eigen::VectorXd random_weights(Eigen::Index n, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::VectorXd w(n);
    for (Eigen::Index i = 0; i < n; ++i) w[i] = rng.uniform(0.0, 3.0);
    return w;
}

// ------------------------------------------------------------ initial scores

TEST(SampleWeightScores, WeightedInitialScoresByHand) {
    const ostrel::SquaredErrorLoss squared;
    const ostrel::AbsoluteErrorLoss absolute;
    const ostrel::LogisticLoss clf(1.0);

    const Eigen::VectorXd y = vec({1, 2, 3, 10});
    const Eigen::VectorXd w = vec({1, 1, 2, 0});
    // The weighted mean: (1*1 + 1*2 + 2*3 + 0*10) / 4. The divisor is the weight sum, which here
    // happens to equal the row count.
    EXPECT_EQ(squared.initial_prediction(y, &w), 9.0 / 4.0);
    // Cumulative weights 1, 2, 4 (10 weighs nothing): 2 does not exceed half
    // of 4, 3 does.
    EXPECT_EQ(absolute.initial_prediction(y, &w), 3.0);
    const Eigen::VectorXd heavy_first = vec({3, 0, 0, 1});
    // The total is 4 and the cumulative weight at the first value is already 3, more than half, so
    // the median is 1.
    EXPECT_EQ(absolute.initial_prediction(y, &heavy_first), 1.0);
    // The unweighted median of (1, 2, 3) is 2; weighing 2 with 0 skips it.
    const Eigen::VectorXd skip_middle = vec({1, 0, 1});
    // The total is 2. The cumulative weight stays at 1 for the values 1 and 2, which does not
    // exceed half, and reaches 2 at the value 3.
    EXPECT_EQ(absolute.initial_prediction(vec({1, 2, 3}), &skip_middle), 3.0);
    // Exactly half the weight on each side: the upper value, as rank n/2.
    const Eigen::VectorXd halves = vec({2, 2});
    EXPECT_EQ(absolute.initial_prediction(vec({5, 7}), &halves), 7.0);

    // Weighted share of positives 3/6: log-odds 0.
    const Eigen::VectorXd labels = vec({1, 0, 0, 0});
    const Eigen::VectorXd w_pos = vec({3, 1, 1, 1});
    EXPECT_EQ(clf.initial_prediction(labels, &w_pos), 0.0);
    const Eigen::VectorXd doubled = vec({2, 2, 2, 2});
    // A common factor cancels out: the positive share is 2/8, the same 0.25 as without weights.
    EXPECT_EQ(clf.initial_prediction(labels, &doubled), std::log(0.25 / 0.75));
    // Only positives weigh: clamped as without weights.
    const Eigen::VectorXd only_pos = vec({1, 0, 0, 0});
    // The weighted share of positives is 1, whose log-odds would be infinite; the clamp to
    // 0.9999999 keeps the score finite.
    EXPECT_EQ(clf.initial_prediction(labels, &only_pos), std::log(0.9999999 / (1.0 - 0.9999999)));

    // Class shares 2/4, 1/4, 1/4 (the last row weighs nothing); a class seen
    // only in weight-0 rows gets the floor logit.
    Eigen::VectorXi classes(5);
    classes << 0, 1, 2, 2, 3;
    const Eigen::MatrixXd Y = one_hot(classes, 4);
    const Eigen::VectorXd w_cls = vec({2, 1, 1, 0, 0});
    const Eigen::VectorXd priors = ostrel::class_prior_logits(Y, &w_cls);
    // Class 0 holds 2 of the total weight 4, and a share of one half has logit 0.
    EXPECT_EQ(priors[0], 0.0);
    EXPECT_EQ(priors[1], std::log(0.25 / 0.75));
    EXPECT_EQ(priors[2], std::log(0.25 / 0.75));
    // Class 3 occurs only in the last row, whose weight is 0, so its share is 0/4 although a label
    // exists.
    EXPECT_EQ(priors[3], ostrel::class_prior_logit(0.0));

    // Weights summing to 0 (a block or resampled set without weight) are
    // ignored.
    const Eigen::VectorXd none = Eigen::VectorXd::Zero(4);
    // Dividing by the zero weight sum would give NaN; each of the three losses has to fall back to
    // its unweighted score instead.
    EXPECT_EQ(squared.initial_prediction(y, &none), squared.initial_prediction(y));
    EXPECT_EQ(absolute.initial_prediction(y, &none), absolute.initial_prediction(y));
    EXPECT_EQ(clf.initial_prediction(labels, &none), clf.initial_prediction(labels));
}

TEST(SampleWeightScores, UnitWeightsGiveTheUnweightedScoresAndLossesExactly) {
    const ostrel::SquaredErrorLoss squared;
    const ostrel::AbsoluteErrorLoss absolute;
    const ostrel::LogisticLoss clf(1.0);
    // A single row leaves one class in the labels and so reaches the limits of the class shares;
    // 64 and 301 give an even and an odd count for the median.
    for (const int n : {1, 2, 7, 64, 301}) {
        const test_data::Data d = test_data::make_data(n, 3, static_cast<std::uint64_t>(n));
        const Eigen::VectorXd ones = Eigen::VectorXd::Ones(n);
        Eigen::VectorXd labels(n);
        Eigen::VectorXi classes(n);
        for (int i = 0; i < n; ++i) {
            labels[i] = d.y[i] > 0.3 ? 1.0 : 0.0;
            classes[i] = d.y[i] < -0.5 ? 0 : (d.y[i] < 0.8 ? 1 : 2);
        }
        // Equality is exact, so the weighted form may not differ from the unweighted one even by
        // rounding.
        EXPECT_EQ(squared.initial_prediction(d.y, &ones), squared.initial_prediction(d.y)) << n;
        EXPECT_EQ(absolute.initial_prediction(d.y, &ones), absolute.initial_prediction(d.y)) << n;
        EXPECT_EQ(clf.initial_prediction(labels, &ones), clf.initial_prediction(labels)) << n;
        const Eigen::MatrixXd Y = one_hot(classes, 3);
        EXPECT_EQ(ostrel::class_prior_logits(Y, &ones), ostrel::class_prior_logits(Y)) << n;

        // Scores that vary from row to row; with constant scores a row paired with the wrong
        // weight or target would be harder to notice.
        const Eigen::VectorXd F = 0.5 * d.X.col(0);
        EXPECT_EQ(ostrel::squared_error_loss(d.y, F, &ones), ostrel::squared_error_loss(d.y, F)) << n;
        EXPECT_EQ(ostrel::absolute_error_loss(d.y, F, &ones), ostrel::absolute_error_loss(d.y, F)) << n;
        EXPECT_EQ(ostrel::logistic_loss(labels, F, 2.5, &ones), ostrel::logistic_loss(labels, F, 2.5)) << n;
        // The three feature columns double as scores for the three classes, which is why the data
        // is made with 3 columns.
        const Eigen::MatrixXd FK = d.X;
        const Eigen::Vector3d cw(1.0, 2.0, 0.5);
        EXPECT_EQ(ostrel::softmax_loss(Y, FK, cw, &ones), ostrel::softmax_loss(Y, FK, cw)) << n;
    }
    // NaN targets sort last in the weighted median as in the unweighted one.
    const Eigen::VectorXd with_nan = vec({kNaN, kNaN, 1.0});
    const Eigen::VectorXd ones3 = Eigen::VectorXd::Ones(3);
    // Sorted, the targets are 1, NaN, NaN. Half the weight is 1.5, and the cumulative weight
    // passes it at the second entry, a NaN.
    EXPECT_TRUE(std::isnan(absolute.initial_prediction(with_nan, &ones3)));
    // Sorted, the targets are 1, 2, NaN, and the cumulative weight 2 passes 1.5 at the value 2,
    // before the NaN is reached.
    EXPECT_EQ(absolute.initial_prediction(vec({kNaN, 1, 2}), &ones3), 2.0);
}

TEST(SampleWeightScores, WeightedHeldOutLossesByHand) {
    const Eigen::Vector2d y(1.0, 2.0);
    const Eigen::Vector2d zero(0.0, 0.0);
    const Eigen::VectorXd w = vec({3.0, 1.0});
    // The squared errors are 1 and 4, so the loss is 7/4: the sum is divided by the total weight 4
    // and not by the 2 rows.
    EXPECT_DOUBLE_EQ(ostrel::squared_error_loss(y, zero, &w), (3.0 * 1.0 + 1.0 * 4.0) / 4.0);
    EXPECT_DOUBLE_EQ(ostrel::absolute_error_loss(y, zero, &w), (3.0 * 1.0 + 1.0 * 2.0) / 4.0);
    // At F = 0 every row's logistic loss is log 2; a positive row weighs
    // pos_weight times its sample weight.
    const Eigen::Vector2d labels(1.0, 0.0);
    // Both rows have the same loss, so the average is log 2 under whatever positive weights; this
    // checks that the divisor matches the weights in the sum.
    EXPECT_DOUBLE_EQ(ostrel::logistic_loss(labels, zero, 2.0, &w), std::log(2.0));
    const Eigen::Vector2d F(1.0, -1.0);
    const double l1 = std::log1p(std::exp(-1.0));  // both rows' loss at these scores
    // The positive row weighs 2 * 3 = 6 and the negative one 1 * 1 = 1. The divisor 7 has to
    // include the positive-class factor too.
    EXPECT_DOUBLE_EQ(ostrel::logistic_loss(labels, F, 2.0, &w), (6.0 * l1 + 1.0 * l1) / 7.0);
    const Eigen::VectorXd w_neg = vec({0.0, 1.0});
    // The weight 0 removes the positive row with its score of 5; what remains is the negative row
    // at score 0, with loss log 2.
    EXPECT_DOUBLE_EQ(ostrel::logistic_loss(labels, vec({5.0, 0.0}), 1.0, &w_neg), std::log(2.0));

    Eigen::MatrixXd Y(2, 2);
    Y << 1, 0, 0, 1;
    Eigen::MatrixXd FK(2, 2);
    FK << 0, 0, 0, std::log(3.0);  // row 1: p = 3/4 for its class
    const double row0 = std::log(2.0);
    const double row1 = -std::log(0.75);
    // The row weights are class weight times sample weight: 1 * 3 = 3 for row 0 and 2 * 1 = 2 for
    // row 1, which also make up the divisor 5.
    EXPECT_DOUBLE_EQ(ostrel::softmax_loss(Y, FK, Eigen::Vector2d(1.0, 2.0), &w),
                     (3.0 * row0 + 2.0 * row1) / 5.0);
}

// ------------------------------------------------------------ fits

enum class Kind { Squared, Absolute, Binary, Multiclass };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Squared: return "squared";
        case Kind::Absolute: return "absolute";
        case Kind::Binary: return "binary";
        case Kind::Multiclass: return "multiclass";
    }
    // Reached only for a value outside the enumerators; the switch returns for each of the four
    // named kinds.
    return "?";
}

// Training and held-out rows with the targets of every estimator.
struct Problem {
    // Both matrices are cut from one generated set, so held-out rows follow the same relation to
    // the targets as training rows.
    Eigen::MatrixXd X, X_val;
    Eigen::VectorXd y, y_val;            // regression targets
    Eigen::VectorXd labels, labels_val;  // 0/1
    Eigen::MatrixXd Y, Y_val;            // one-hot, 3 classes
};

// Generates n + n_val rows in one call and splits them: the first n train, the rest are held out.
// The binary and class labels are derived from the regression targets, so the estimators work on
// the same underlying signal.
Problem make_problem(int n, int n_val, int d, std::uint64_t seed) {
    const test_data::Data all = test_data::make_data(n + n_val, d, seed);
    Problem p;
    p.X = all.X.topRows(n);
    p.X_val = all.X.bottomRows(n_val);
    p.y = all.y.head(n);
    p.y_val = all.y.tail(n_val);
    const auto to_labels = [](const Eigen::VectorXd& y) {
        Eigen::VectorXd out(y.size());
        for (Eigen::Index i = 0; i < y.size(); ++i) out[i] = y[i] > 0.3 ? 1.0 : 0.0;
        return out;
    };
    // Cuts at -0.5 and 0.8: a target of -0.6 becomes class 0, 0.0 becomes class 1 and 0.8 becomes
    // class 2.
    const auto to_classes = [](const Eigen::VectorXd& y) {
        Eigen::VectorXi out(y.size());
        for (Eigen::Index i = 0; i < y.size(); ++i) out[i] = y[i] < -0.5 ? 0 : (y[i] < 0.8 ? 1 : 2);
        return one_hot(out, 3);
    };
    p.labels = to_labels(p.y);
    p.labels_val = to_labels(p.y_val);
    p.Y = to_classes(p.y);
    p.Y_val = to_classes(p.y_val);
    return p;
}

// Takes the configuration by value, so the loss and class weight set for one kind do not leak into
// the caller's copy, which the tests reuse for further kinds and for the second estimator of a
// pair.
std::unique_ptr<OstrelBase> make_estimator(Kind kind, OstrelConfig c) {
    switch (kind) {
        case Kind::Squared: return std::make_unique<OstrelRegressor>(c);
        case Kind::Absolute: c.loss = "absolute_error"; return std::make_unique<OstrelRegressor>(c);
        case Kind::Binary: c.pos_class_weight = 2.0; return std::make_unique<OstrelClassifier>(c);
        case Kind::Multiclass: return std::make_unique<OstrelMulticlassClassifier>(c);
    }
    return nullptr;
}

// One weight per column of Problem::Y. The middle class counts double, so class weights and sample
// weights are combined in the multiclass fits.
const Eigen::Vector3d kClassWeights(1.0, 2.0, 1.0);

// Fits `est` on the problem's targets for its kind; with `held` the held-out
// rows are scored (and stop the fit after 3 rounds without improvement).
FitRecord fit(OstrelBase& est, Kind kind, const Problem& p, const Eigen::VectorXd* w, bool held = false,
              const Eigen::VectorXd* w_val = nullptr) {
    const StoppingRule rule{3, 0.0};
    if (kind == Kind::Multiclass) {
        // The cast is unchecked: `est` must come from make_estimator with the same kind, otherwise
        // the behaviour is undefined.
        auto& mc = static_cast<OstrelMulticlassClassifier&>(est);
        if (held) return mc.fit(p.X, p.Y, kClassWeights, p.X_val, p.Y_val, rule, w, w_val);
        mc.fit(p.X, p.Y, kClassWeights, w);
        // Without held-out rows the caller gets an empty record, so its validation losses and best
        // iteration carry no information.
        return {};
    }
    // Squared and absolute error share the regression targets; only the binary kind reads the 0/1
    // labels.
    const Eigen::VectorXd& y = kind == Kind::Binary ? p.labels : p.y;
    const Eigen::VectorXd& y_val = kind == Kind::Binary ? p.labels_val : p.y_val;
    if (held) return est.fit_boosting(p.X, y, p.X_val, y_val, rule, w, w_val);
    est.fit_boosting(p.X, y, w);
    return {};
}

void expect_same_trees(const std::vector<OstrelBase::WeakLearner>& a, const std::vector<OstrelBase::WeakLearner>& b,
                       const std::string& what) {
    // The sizes must agree before the loop indexes both lists with one counter. A failed ASSERT
    // leaves only this function, so the caller still goes on to its own comparisons.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t t = 0; t < a.size(); ++t) {
        const auto& na = a[t].tree.nodes();
        const auto& nb = b[t].tree.nodes();
        ASSERT_EQ(na.size(), nb.size()) << what << " tree " << t;
        for (std::size_t k = 0; k < na.size(); ++k) {
            EXPECT_EQ(na[k].is_leaf, nb[k].is_leaf) << what << " tree " << t << " node " << k;
            EXPECT_EQ(na[k].feature, nb[k].feature) << what << " tree " << t << " node " << k;
            EXPECT_EQ(na[k].threshold, nb[k].threshold) << what << " tree " << t << " node " << k;
            // Leaf values are compared exactly, so even a different order of additions in the
            // gradient sums could show up here.
            EXPECT_EQ(na[k].value, nb[k].value) << what << " tree " << t << " node " << k;
        }
    }
}

// The multiclass estimator has a score column per class and the others have one column; returning
// a matrix lets the callers compare fits of different kinds with the same code.
Eigen::MatrixXd raw_scores(const OstrelBase& est, const Eigen::MatrixXd& X) {
    if (const auto* mc = dynamic_cast<const OstrelMulticlassClassifier*>(&est)) return mc->predict_raw_multi(X);
    return est.predict_raw(X);
}

// Everything two fits store, compared exactly.
void expect_same_fit(const OstrelBase& a, const OstrelBase& b, const Eigen::MatrixXd& X_new,
                     const std::string& what) {
    expect_same_trees(a.learners(), b.learners(), what);
    EXPECT_EQ(a.base_prediction(), b.base_prediction()) << what;
    EXPECT_EQ(raw_scores(a, X_new), raw_scores(b, X_new)) << what;
    EXPECT_EQ(a.train_predictions(), b.train_predictions()) << what;
    EXPECT_EQ(a.X_z(), b.X_z()) << what;
    EXPECT_EQ(a.partition_ids(), b.partition_ids()) << what;
    EXPECT_EQ(a.n_init_reduced(), b.n_init_reduced()) << what;
    EXPECT_EQ(a.last_noise_modulation(), b.last_noise_modulation()) << what;
    EXPECT_EQ(a.convergence_round(), b.convergence_round()) << what;
    EXPECT_EQ(a.convergence_history(), b.convergence_history()) << what;
    // The base class does not offer the per-class scores and trees used below, so they are
    // compared only if both casts succeed.
    const auto* ma = dynamic_cast<const OstrelMulticlassClassifier*>(&a);
    const auto* mb = dynamic_cast<const OstrelMulticlassClassifier*>(&b);
    if (ma && mb) {
        EXPECT_EQ(ma->class_base_predictions(), mb->class_base_predictions()) << what;
        EXPECT_EQ(ma->train_predictions_multi(), mb->train_predictions_multi()) << what;
        // Must hold before the loop below, which indexes the learners of both fits by class.
        ASSERT_EQ(ma->class_learners().size(), mb->class_learners().size()) << what;
        for (std::size_t k = 0; k < ma->class_learners().size(); ++k) {
            expect_same_trees(ma->class_learners()[k], mb->class_learners()[k], what + " class " + std::to_string(k));
        }
    }
}

struct PathCase {
    const char* name;
    OstrelConfig config;
};

// Four configurations: with and without the geometry, each with and without block sampling. They
// share 16 rounds and a refit interval of 4, so block switches and refits fall inside the fit.
std::vector<PathCase> path_cases() {
    OstrelConfig base;
    base.n_rounds = 16;
    base.n_bins = 32;
    base.min_train_samples = 400;  // a few hundred synthetic rows
    base.refit_interval = 4;

    OstrelConfig plain = base;
    // The problems have 3 columns, fewer than 10, which keeps these fits off the geometry path.
    plain.d_geom_threshold = 10;
    OstrelConfig plain_block = plain;
    plain_block.sample_block_n = 90;
    OstrelConfig geometry = base;
    geometry.convergence_tol = 1e-6;
    OstrelConfig geometry_block = base;
    geometry_block.sample_block_n = 60;  // block switches and a reshuffle within the fit
    geometry_block.convergence_tol = 1e-6;
    // Set in this case alone, so the residual and partition corrections also run with weights,
    // together with block sampling.
    geometry_block.residual_correct_lambda = 0.5;
    geometry_block.syn_partition_correct = true;
    return {{"plain", plain}, {"plain, block sampling", plain_block}, {"geometry", geometry},
            {"geometry, block sampling", geometry_block}};
}

// Runs 4 kinds by 4 paths, with and without held-out rows, so 32 pairs of fits. Each pair differs
// only in passing a null pointer or a vector of ones.
TEST(SampleWeightBoosting, UnitWeightsAreBitIdenticalToNoWeights) {
    const Problem p = make_problem(150, 60, 3, 7);
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(p.X.rows());
    const Eigen::VectorXd ones_val = Eigen::VectorXd::Ones(p.X_val.rows());
    for (const Kind kind : {Kind::Squared, Kind::Absolute, Kind::Binary, Kind::Multiclass}) {
        for (const PathCase& c : path_cases()) {
            for (const bool held : {false, true}) {
                const std::string what = std::string(kind_name(kind)) + ", " + c.name + (held ? ", held-out" : "");
                auto unweighted = make_estimator(kind, c.config);
                auto weighted = make_estimator(kind, c.config);
                const FitRecord ra = fit(*unweighted, kind, p, nullptr, held);
                // Validation weights go along only when held-out rows are scored; the other fit
                // calls have no parameter for them.
                const FitRecord rb = fit(*weighted, kind, p, &ones, held, held ? &ones_val : nullptr);
                expect_same_fit(*unweighted, *weighted, p.X_val, what);
                EXPECT_EQ(ra.validation_loss, rb.validation_loss) << what;
                EXPECT_EQ(ra.best_iteration, rb.best_iteration) << what;
                if (held) {
                    // Two empty loss lists would compare equal, so this makes sure that the
                    // comparison above had something to compare.
                    EXPECT_FALSE(ra.validation_loss.empty()) << what;
                }
            }
        }
    }
}

// The counterpart of the unit-weight test: an engine that ignored the weights altogether would
// pass that one but fail here.
TEST(SampleWeightBoosting, WeightsChangeTheFit) {
    const Problem p = make_problem(150, 60, 3, 7);
    const Eigen::VectorXd w = random_weights(p.X.rows(), 3);
    for (const Kind kind : {Kind::Squared, Kind::Binary, Kind::Multiclass}) {
        for (const PathCase& c : path_cases()) {
            auto unweighted = make_estimator(kind, c.config);
            auto weighted = make_estimator(kind, c.config);
            fit(*unweighted, kind, p, nullptr);
            fit(*weighted, kind, p, &w);
            // Whole score matrices are compared, so a single differing held-out score is enough.
            EXPECT_NE(raw_scores(*unweighted, p.X_val), raw_scores(*weighted, p.X_val))
                << kind_name(kind) << ", " << c.name;
        }
    }
}

// Targets of weight-0 rows replaced by far-off values: the trees must not
// notice them.
Problem with_zero_weight_targets_moved(const Problem& p, const Eigen::VectorXd& w) {
    // Works on a copy: the features, the held-out rows and the targets of rows with positive
    // weight stay as they are, so two fits on p and q can differ only through weight-0 targets.
    Problem q = p;
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        if (w[i] != 0.0) continue;
        // Even rows move to 1000 and odd ones to -1000, far enough that even a small leak into a
        // gradient sum would change the trees.
        q.y[i] = 1e3 * (i % 2 == 0 ? 1.0 : -1.0);
        q.labels[i] = 1.0 - q.labels[i];
        // Labels move between classes 1 and 2 only: the first class's column,
        // the signal of the multiclass initial resampling, stays.
        if (q.Y(i, 0) == 0.0) q.Y.row(i) = Eigen::RowVector3d(0.0, q.Y(i, 2), q.Y(i, 1));
    }
    return q;
}

// Rows 0, 3, 6 and so on get weight 0, which is 50 of 150 rows; the others keep their random
// weights.
Eigen::VectorXd every_third_row_weightless(Eigen::Index n) {
    Eigen::VectorXd w = random_weights(n, 5);
    for (Eigen::Index i = 0; i < n; i += 3) w[i] = 0.0;
    return w;
}

TEST(SampleWeightBoosting, WeightlessRowsDoNotMoveThePlainPath) {
    const Problem p = make_problem(150, 60, 3, 11);
    const Eigen::VectorXd w = every_third_row_weightless(p.X.rows());
    const Problem q = with_zero_weight_targets_moved(p, w);
    for (const Kind kind : {Kind::Squared, Kind::Absolute, Kind::Binary}) {
        for (const PathCase& c : path_cases()) {
            // Skips the configurations with threshold 0, leaving this test to the plain path; the
            // geometry has a test of its own below.
            if (c.config.d_geom_threshold == 0) continue;
            auto a = make_estimator(kind, c.config);
            auto b = make_estimator(kind, c.config);
            fit(*a, kind, p, &w);
            fit(*b, kind, q, &w);
            // Also compares the stored training scores, including those of the weight-0 rows: they
            // depend on features and trees, not on the row's own target.
            expect_same_fit(*a, *b, p.X_val, std::string(kind_name(kind)) + ", " + c.name);
        }
    }
}

TEST(SampleWeightBoosting, WeightlessRowsDoNotMoveTheTreesOfAFixedGeometry) {
    // The geometry ignores the targets (y_weight 0), every row is kept, no
    // synthetic row is added and nothing is refitted: the resampled set is
    // the training rows in the model's order, and only the weights decide
    // what the trees see of them.
    OstrelConfig c;
    c.n_rounds = 12;
    c.n_bins = 32;
    // Takes the targets out of the geometry. Otherwise the moved targets could change the model's
    // coordinates even though their rows weigh nothing in the trees.
    c.y_weight = 0.0;
    c.reduce_ratio = 1.0;
    // Below the 150 training rows, so there is no shortfall for synthetic rows to fill.
    c.min_train_samples = 100;
    // Switches refits off; a refit during the boosting could bring the targets back into the
    // resampled set.
    c.refit_interval = 0;
    const Problem p = make_problem(150, 60, 3, 13);
    const Eigen::VectorXd w = every_third_row_weightless(p.X.rows());
    const Problem q = with_zero_weight_targets_moved(p, w);
    for (const Kind kind : {Kind::Squared, Kind::Binary, Kind::Multiclass}) {
        auto a = make_estimator(kind, c);
        auto b = make_estimator(kind, c);
        fit(*a, kind, p, &w);
        fit(*b, kind, q, &w);
        // Confirms the premise that all 150 rows were kept. If the reduction dropped some, the
        // comparisons below would test something else.
        ASSERT_EQ(a->n_init_reduced(), 150) << kind_name(kind);
        expect_same_trees(a->learners(), b->learners(), kind_name(kind));
        EXPECT_EQ(raw_scores(*a, p.X_val), raw_scores(*b, p.X_val)) << kind_name(kind);
        // Without the weights the moved targets do change the fit.
        auto c_ = make_estimator(kind, c);
        auto d_ = make_estimator(kind, c);
        fit(*c_, kind, p, nullptr);
        fit(*d_, kind, q, nullptr);
        // Serves as the control: the equality above is owed to the weights and not to targets that
        // the fit ignores anyway.
        EXPECT_NE(raw_scores(*c_, p.X_val), raw_scores(*d_, p.X_val)) << kind_name(kind);
    }
}

TEST(SampleWeightBoosting, IntegerWeightsActAsRepeatedRows) {
    // Two-valued columns bin alike however often a row occurs, so a fit with
    // weight 2 on some rows and a fit with those rows twice see the same
    // histograms, up to the order of the additions.
    pelm::Pcg64 rng(21);
    const int n = 120;
    Eigen::MatrixXd X(n, 3);
    Eigen::VectorXd y(n);
    Eigen::VectorXd w(n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 3; ++j) X(i, j) = rng.uniform() < 0.5 ? 0.0 : 1.0;
        y[i] = 2.0 * X(i, 0) - X(i, 1) * X(i, 2) + rng.uniform(-0.5, 0.5);
        // Rows 0, 4, ..., 116 weigh 2, which makes 30 rows.
        w[i] = i % 4 == 0 ? 2.0 : 1.0;
    }
    // Equals the number of weight-2 rows because n is a multiple of 4; another n would leave some
    // of them without a copy.
    const int repeated = n / 4;
    Eigen::MatrixXd X_rep(n + repeated, 3);
    Eigen::VectorXd y_rep(n + repeated);
    X_rep.topRows(n) = X;
    y_rep.head(n) = y;
    for (int k = 0; k < repeated; ++k) {
        // Copy k repeats row 4 * k, the k-th row of weight 2: k = 29 gives row 116, the last of
        // them.
        X_rep.row(n + k) = X.row(4 * k);
        y_rep[n + k] = y[4 * k];
    }
    OstrelConfig c;
    c.n_rounds = 20;
    c.d_geom_threshold = 10;
    // The two fits hold 120 and 150 rows. A larger minimum counted in rows could allow a split in
    // one and forbid it in the other; a minimum of 1 lets every non-empty leaf pass.
    c.min_samples_leaf = 1;
    for (const char* loss : {"squared_error", "absolute_error"}) {
        c.loss = loss;
        OstrelRegressor weighted(c);
        OstrelRegressor rows(c);
        weighted.fit_boosting(X, y, &w);
        rows.fit_boosting(X_rep, y_rep);
        // A tolerance is needed since the repeated rows are added at the end, and sums taken in
        // another order round differently.
        EXPECT_NEAR(weighted.base_prediction(), rows.base_prediction(), 1e-12) << loss;
        const Eigen::VectorXd a = weighted.predict_raw(X);
        const Eigen::VectorXd b = rows.predict_raw(X);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << loss << " row " << i;
    }
}

TEST(SampleWeightBoosting, HeldOutLossIsWeighted) {
    const Problem p = make_problem(150, 60, 3, 17);
    const Eigen::VectorXd w_val = every_third_row_weightless(p.X_val.rows());
    OstrelConfig c;
    c.n_rounds = 10;
    c.d_geom_threshold = 10;
    OstrelRegressor reg(c);
    // With a patience of 0 the fit runs all 10 rounds, as the number of losses checked next
    // confirms.
    const FitRecord rec = reg.fit_boosting(p.X, p.y, p.X_val, p.y_val, StoppingRule{0, 0.0}, nullptr, &w_val);
    // One loss for the initial scores and one after each of the 10 rounds, so index t belongs to
    // the first t trees.
    ASSERT_EQ(rec.validation_loss.size(), 11u);
    // The start without trees, a middle round and the final model.
    for (const int t : {0, 4, 10}) {
        const Eigen::VectorXd F = reg.predict_from_trees(p.X_val, t);
        EXPECT_EQ(rec.validation_loss[static_cast<std::size_t>(t)], ostrel::squared_error_loss(p.y_val, F, &w_val));
        // Shows that the weights matter on this data; otherwise a record of unweighted losses
        // could pass the line above.
        EXPECT_NE(rec.validation_loss[static_cast<std::size_t>(t)], ostrel::squared_error_loss(p.y_val, F));
    }

    OstrelMulticlassClassifier mc(c);
    const FitRecord mrec = mc.fit(p.X, p.Y, kClassWeights, p.X_val, p.Y_val, StoppingRule{0, 0.0}, nullptr, &w_val);
    // No round was dropped by early stopping, so the last recorded loss belongs to the scores the
    // finished model gives.
    EXPECT_EQ(mrec.validation_loss.back(),
              ostrel::softmax_loss(p.Y_val, mc.predict_raw_multi(p.X_val), kClassWeights, &w_val));
}

// ------------------------------------------------------------ resampling

TEST(SampleWeightResample, KeptRowsKeepTheirWeightsAndSyntheticRowsInterpolateThem) {
    const test_data::Data d = test_data::make_data(200, 4, 3);
    const Eigen::VectorXd w = every_third_row_weightless(200);
    OstrelConfig c;
    c.auto_noise = false;
    c.syn_partition_correct = true;
    OstrelRegressor est(c);

    // Each call gets its own slot for the fitted model; the weighted one is read below for its
    // coordinates.
    std::shared_ptr<pelm::PELM> plain_slot;
    std::shared_ptr<pelm::PELM> slot;
    const auto plain = est.do_resample(d.X, d.y, 0, plain_slot);
    const auto R = est.do_resample(d.X, d.y, 0, slot, &w);
    // The weights change nothing of the set itself.
    EXPECT_EQ(R.X, plain.X);
    EXPECT_EQ(R.y, plain.y);
    EXPECT_EQ(R.reduced_indices, plain.reduced_indices);
    // Without weights the resampled set carries an empty vector, not a vector of ones.
    EXPECT_EQ(plain.w.size(), 0);

    const Eigen::Index kept = static_cast<Eigen::Index>(R.reduced_indices.size());
    // Without synthetic rows the checks on the tail of R.w would have nothing to test.
    ASSERT_GT(R.n_synthetic, 0);
    // One weight per resampled row, in the order of R.X: first the kept rows, then the synthetic
    // ones.
    ASSERT_EQ(R.w.size(), R.X.rows());
    Eigen::VectorXd w_kept(kept);
    Eigen::MatrixXd Z_kept(kept, slot->X_z.cols());
    for (Eigen::Index i = 0; i < kept; ++i) {
        // reduced_indices maps position i in the kept part to a row of the original data, where
        // both the weight and the model coordinates are looked up.
        w_kept[i] = w[R.reduced_indices[static_cast<std::size_t>(i)]];
        Z_kept.row(i) = slot->X_z.row(R.reduced_indices[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(R.w.head(kept), w_kept);
    // Recomputes the synthetic weights independently: the synthetic rows are mapped into the
    // model's coordinates and take the distance-weighted average of the kept rows' weights there.
    const Eigen::VectorXd expected =
        est.knn_assign_y(slot->to_z(R.X.bottomRows(R.n_synthetic)), Z_kept, w_kept);
    EXPECT_EQ(R.w.tail(R.n_synthetic), expected);
    // Synthetic weights vary with the weights around them.
    EXPECT_LT(R.w.tail(R.n_synthetic).minCoeff(), R.w.tail(R.n_synthetic).maxCoeff());

    // Unit weights interpolate to exactly 1.
    std::shared_ptr<pelm::PELM> unit_slot;
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(200);
    const auto U = est.do_resample(d.X, d.y, 0, unit_slot, &ones);
    // An average of ones must come out as exactly 1 for kept and synthetic rows alike, which the
    // bit-identical fits with unit weights rely on.
    EXPECT_EQ(U.w, Eigen::VectorXd::Ones(U.X.rows()));
    EXPECT_EQ(U.y, plain.y);

    // w_kept has an entry per kept row and not one per input row, so its length does not match the
    // 200 rows.
    EXPECT_THROW(est.do_resample(d.X, d.y, 0, slot, &w_kept), std::invalid_argument);
}

TEST(SampleWeightResample, ColumnsShareTheNeighbourWeights) {
    // The braces matter: with parentheses around OstrelConfig() the line would declare a function
    // instead of an estimator.
    OstrelRegressor est{OstrelConfig()};
    // 1-D reference rows 0, 1, 3, 7; the synthetic row 0.5 has neighbours at
    // distances 0.5, 0.5, 2.5 (rows 0, 1, 2), weights ~2, 2, 0.4.
    Eigen::MatrixXd ref(4, 1);
    ref << 0, 1, 3, 7;
    Eigen::MatrixXd values(4, 2);
    // Filled row by row, one row per reference point. The last row's 100 would dominate the result
    // if that fourth point were used as a neighbour.
    values << 1, 10, 0, 20, 4, 30, 100, 40;
    const Eigen::MatrixXd syn = Eigen::MatrixXd::Constant(1, 1, 0.5);
    ostrel::RowMajorMatrixXd scratch;
    const Eigen::MatrixXd out = ostrel::knn_assign_columns(syn, ref, values, scratch);
    // The small constant keeps the weight finite when a synthetic row coincides with a reference
    // row.
    const double a = 1.0 / (0.5 + 1e-10);
    const double b = 1.0 / (2.5 + 1e-10);
    // With the rounded weights this is (2*1 + 2*0 + 0.4*4) / 4.4, about 0.82; the second column
    // gives 72 / 4.4, about 16.4, from the same weights.
    EXPECT_DOUBLE_EQ(out(0, 0), (a * 1 + a * 0 + b * 4) / (2 * a + b));
    EXPECT_DOUBLE_EQ(out(0, 1), (a * 10 + a * 20 + b * 30) / (2 * a + b));

    // Column by column equal to the single-column assignment, also above the
    // 5000-row reference cap.
    for (const int n_ref : {4, 50, 5003}) {
        pelm::Pcg64 rng(static_cast<std::uint64_t>(n_ref));
        Eigen::MatrixXd R(n_ref, 3);
        Eigen::MatrixXd V(n_ref, 3);
        Eigen::MatrixXd S(40, 3);
        for (int i = 0; i < n_ref; ++i)
            for (int j = 0; j < 3; ++j) {
                R(i, j) = rng.uniform(-1.0, 1.0);
                V(i, j) = rng.uniform(0.0, 5.0);
            }
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 3; ++j) S(i, j) = rng.uniform(-1.0, 1.0);
        ostrel::RowMajorMatrixXd scratch;
        const Eigen::MatrixXd all = ostrel::knn_assign_columns(S, R, V, scratch);
        for (int j = 0; j < 3; ++j) {
            // The columns must match bit for bit, so the shared form has to pick the same
            // neighbours and add them in the same order as the single-column one.
            EXPECT_EQ(Eigen::VectorXd(all.col(j)), est.knn_assign_y(S, R, V.col(j))) << n_ref << " col " << j;
        }
    }
}

TEST(SampleWeightBlocks, BlocksCarryTheirRowsWeights) {
    const int n = 23;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(n, 1);
    const Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(n, 0, n - 1);  // the row number
    // Ties each weight to its row number, so row 4 weighs 12. A block's weights can then be
    // checked against its own y without knowing which rows were drawn, and halves are exact in
    // floating point.
    const Eigen::VectorXd w = (y.array() * 0.5 + 10.0).matrix();
    OstrelConfig c;
    c.sample_block_n = 5;  // 4 blocks per pass
    const auto expect_tied = [&](const ostrel::TrainingBlock& b, const std::string& what) {
        // A failed ASSERT leaves just this lambda; its purpose is to stop before the loop reads
        // b.w at positions that may not exist.
        ASSERT_TRUE(b.weighted) << what;
        ASSERT_EQ(b.w.size(), b.y.size()) << what;
        for (Eigen::Index k = 0; k < b.y.size(); ++k) EXPECT_EQ(b.w[k], b.y[k] * 0.5 + 10.0) << what;
    };
    ostrel::TrainingBlock block = ostrel::first_training_block(X, y, c, &w);
    expect_tied(block, "first block");
    EXPECT_EQ(*block.weights(), block.w);
    // The first block and steps 1 to 3 use up the four blocks of the first pass; step 4 opens the
    // next one, and step 6 is its third block.
    for (int step = 1; step <= 6; ++step) {  // crosses into a reshuffled second pass
        ostrel::next_training_block(block, X, y, c.random_state, &w);
        expect_tied(block, "step " + std::to_string(step));
        // Rebuilds the block from its pass and block numbers alone, without stepping through the
        // earlier ones, and must arrive at the same rows and weights in the same order.
        const ostrel::TrainingBlock again = ostrel::training_block_at(X, y, c, block.epoch, block.block, &w);
        EXPECT_EQ(again.w, block.w) << step;
        EXPECT_EQ(again.y, block.y) << step;
    }
    EXPECT_EQ(block.epoch, 1);

    // A block size of 0 turns sampling off: the block is then the full data in its original order.
    c.sample_block_n = 0;
    const ostrel::TrainingBlock whole = ostrel::first_training_block(X, y, c, &w);
    EXPECT_EQ(whole.w, w);
    const ostrel::TrainingBlock unweighted = ostrel::first_training_block(X, y, c);
    EXPECT_FALSE(unweighted.weighted);
    // The accessor gives a null pointer for an unweighted block, the same form in which the fits
    // and losses receive missing weights.
    EXPECT_EQ(unweighted.weights(), nullptr);
}

// ------------------------------------------------------------ errors

TEST(SampleWeightErrors, BadWeightsAreRefusedBeforeAnythingChanges) {
    const Problem p = make_problem(80, 30, 3, 19);
    const Eigen::Index n = p.X.rows();
    const Eigen::Index n_val = p.X_val.rows();
    Eigen::VectorXd negative = Eigen::VectorXd::Ones(n);
    negative[7] = -0.5;
    Eigen::VectorXd nan = Eigen::VectorXd::Ones(n);
    nan[3] = kNaN;
    Eigen::VectorXd inf = Eigen::VectorXd::Ones(n);
    inf[5] = kInf;
    const Eigen::VectorXd short_w = Eigen::VectorXd::Ones(n - 1);
    const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(n);
    // Each entry is finite, but the sum of 80 of them exceeds the largest double, about 1.8e308,
    // and overflows to infinity.
    const Eigen::VectorXd huge = Eigen::VectorXd::Constant(n, 1e308);
    Eigen::VectorXd negative_val = Eigen::VectorXd::Ones(n_val);
    negative_val[2] = -1.0;
    const Eigen::VectorXd ones = Eigen::VectorXd::Ones(n);
    const Eigen::VectorXd long_val = Eigen::VectorXd::Ones(n_val + 2);
    const Eigen::VectorXd zeros_val = Eigen::VectorXd::Zero(n_val);

    // Holds pointers to the vectors above, which therefore have to live as long as the list of
    // cases. The message has to appear somewhere within the error text.
    struct Case {
        const char* message;
        const Eigen::VectorXd* w;
        const Eigen::VectorXd* w_val;  // non-null: a fit with held-out rows
    };
    const std::vector<Case> cases = {
        {"sample_weight must be >= 0, got -0.5 at row 7", &negative, nullptr},
        {"sample_weight contains NaN or infinity at row 3", &nan, nullptr},
        {"sample_weight contains NaN or infinity at row 5", &inf, nullptr},
        {"sample_weight has 79 entries but X has 80 rows", &short_w, nullptr},
        {"sample_weight sums to 0", &zeros, nullptr},
        {"sample_weight sums to infinity", &huge, nullptr},
        {"sample_weight_val must be >= 0, got -1 at row 2", &ones, &negative_val},
        {"sample_weight_val has 32 entries but X_val has 30 rows", &ones, &long_val},
        {"sample_weight_val sums to 0", &ones, &zeros_val},
    };
    OstrelConfig cfg;
    cfg.n_rounds = 5;
    cfg.min_train_samples = 200;
    for (const Kind kind : {Kind::Squared, Kind::Binary, Kind::Multiclass}) {
        auto est = make_estimator(kind, cfg);
        // A successful fit comes first, so that there is a model which the refused fits could
        // damage.
        fit(*est, kind, p, nullptr);
        const Eigen::MatrixXd before = raw_scores(*est, p.X_val);
        const Eigen::MatrixXd X_z = est->X_z();
        for (const Case& c : cases) {
            const std::string what = std::string(kind_name(kind)) + ": " + c.message;
            try {
                // The cases with faulty validation weights pass valid training weights, so the
                // error can only come from the validation side.
                fit(*est, kind, p, c.w, c.w_val != nullptr, c.w_val);
                // Reached only when the fit did not throw; without it, accepted weights would go
                // unnoticed.
                ADD_FAILURE() << "no error for " << what;
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << what << " / " << e.what();
            }
            // Scores and model coordinates must be those of the first fit, so the weights have to
            // be checked before the estimator gives up its old state.
            EXPECT_EQ(raw_scores(*est, p.X_val), before) << what;
            EXPECT_EQ(est->X_z(), X_z) << what;
        }
    }
}

}  // namespace
