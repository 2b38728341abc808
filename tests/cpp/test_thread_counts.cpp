// Whole fits and predictions on 1, 2 and 4 engine threads: every result must
// be the same bit for bit. The fits go through every parallel step: the noise
// scan (n >= 500), the reduction, the expander (n below min_train_samples),
// the plain path, and prediction over several row blocks.

#include <gtest/gtest.h>

#include "regression_data.h"

#include <string>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "pelm/parallel.h"

namespace {

using ostrel::OstrelConfig;

struct RestoreThreads {
    ~RestoreThreads() { pelm::set_num_threads(0); }
};

// Everything a fit leaves that a caller can see, and predictions on new rows.
struct Outcome {
    Eigen::VectorXd train_predictions;
    Eigen::MatrixXd prediction;
    Eigen::MatrixXd X_z;
    Eigen::VectorXi partition_ids;
    double init_noise = 0.0, last_noise = 0.0;
    int n_init_reduced = 0;
    std::size_t learners = 0;
};

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_TRUE(a.train_predictions == b.train_predictions) << what;
    EXPECT_TRUE(a.prediction == b.prediction) << what;
    EXPECT_TRUE(a.X_z == b.X_z) << what;
    EXPECT_TRUE(a.partition_ids == b.partition_ids) << what;
    EXPECT_EQ(a.init_noise, b.init_noise) << what;
    EXPECT_EQ(a.last_noise, b.last_noise) << what;
    EXPECT_EQ(a.n_init_reduced, b.n_init_reduced) << what;
    EXPECT_EQ(a.learners, b.learners) << what;
}

template <typename Estimator>
Outcome outcome_of(const Estimator& e, const Eigen::MatrixXd& rows) {
    Outcome o;
    o.train_predictions = e.train_predictions();
    o.X_z = e.X_z();
    o.partition_ids = e.partition_ids();
    o.init_noise = e.init_noise_modulation();
    o.last_noise = e.last_noise_modulation();
    o.n_init_reduced = e.n_init_reduced();
    o.learners = e.learners().size();
    o.prediction = e.predict_raw(rows);
    return o;
}

OstrelConfig short_config() {
    OstrelConfig c;
    c.n_rounds = 45;
    c.refit_interval = 15;
    c.n_bins = 32;
    c.min_train_samples = 2500;
    return c;
}

TEST(ThreadCounts, RegressorAndClassifierFitsAndPredictions) {
    RestoreThreads restore;
    const test_data::Data train = test_data::make_data(1800, 6, 5);
    const test_data::Data test = test_data::make_data(1100, 6, 6);  // five row blocks
    Eigen::VectorXd labels(train.y.size());
    for (Eigen::Index i = 0; i < labels.size(); ++i) labels[i] = train.y[i] > 0.3 ? 1.0 : 0.0;

    struct Variant {
        std::string name;
        OstrelConfig config;
        bool classify;
    };
    std::vector<Variant> variants;
    variants.push_back({"geometry regressor", short_config(), false});
    OstrelConfig plain = short_config();
    plain.d_geom_threshold = 6;
    variants.push_back({"plain regressor", plain, false});
    OstrelConfig stratified = short_config();
    stratified.reduce_method = "stratified";
    stratified.syn_partition_correct = true;
    stratified.residual_correct_lambda = 0.5;
    variants.push_back({"stratified, corrected", stratified, false});
    variants.push_back({"geometry classifier", short_config(), true});

    for (const Variant& v : variants) {
        Outcome reference;
        for (int threads : {1, 2, 4}) {
            pelm::set_num_threads(threads);
            Outcome got;
            if (v.classify) {
                ostrel::OstrelClassifier e(v.config);
                e.fit_boosting(train.X, labels);
                got = outcome_of(e, test.X);
            } else {
                ostrel::OstrelRegressor e(v.config);
                e.fit_boosting(train.X, train.y);
                got = outcome_of(e, test.X);
            }
            if (threads == 1) {
                reference = got;
                ASSERT_GT(reference.learners, 0u) << v.name;
            } else {
                expect_same(reference, got, v.name + ", " + std::to_string(threads) + " threads");
            }
        }
    }
}

TEST(ThreadCounts, MulticlassFitsAndPredictions) {
    RestoreThreads restore;
    const int n = 1500, d = 5, K = 3;
    const test_data::Data data = test_data::make_data(n, d, 8);
    Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(n, K);
    for (int i = 0; i < n; ++i) Y(i, data.y[i] < -0.5 ? 0 : (data.y[i] < 0.8 ? 1 : 2)) = 1.0;
    const test_data::Data test = test_data::make_data(700, d, 9);
    Eigen::MatrixXd reference_raw, reference_train;
    for (int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        ostrel::OstrelMulticlassClassifier e(short_config());
        e.fit(data.X, Y, Eigen::VectorXd::Ones(K));
        const Eigen::MatrixXd raw = e.predict_raw_multi(test.X);
        if (threads == 1) {
            reference_raw = raw;
            reference_train = e.train_predictions_multi();
            continue;
        }
        EXPECT_TRUE(raw == reference_raw) << threads;
        EXPECT_TRUE(e.train_predictions_multi() == reference_train) << threads;
    }
}

}  // namespace
