#pragma once
// Shared ground of the model-format tests: small fitted estimators of every
// kind (built once per test binary), bitwise comparisons of everything an
// estimator answers, and helpers that mutate and reseal model bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"
#include "persist/crc32.h"
#include "persist/model_container.h"
#include "persist/persistence.h"

namespace persist_test {

using ostrel::OstrelBase;
using ostrel::OstrelClassifier;
using ostrel::OstrelConfig;
using ostrel::OstrelMulticlassClassifier;
using ostrel::OstrelRegressor;
using Blob = std::vector<std::uint8_t>;

struct Data {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

inline Data make_data(int n, int d, std::uint64_t seed, bool labels) {
    pelm::Pcg64 rng(seed);
    Data data{Eigen::MatrixXd(n, d), Eigen::VectorXd(n)};
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) data.X(i, j) = rng.uniform(-2.0, 2.0);
    for (int i = 0; i < n; ++i) {
        const double v = std::sin(data.X(i, 0)) + 0.5 * data.X(i, 1) * data.X(i, 1) + 0.1 * rng.uniform();
        data.y[i] = labels ? (v > 0.6 ? 1.0 : 0.0) : v;
    }
    return data;
}

// Rows of any width (also 0 columns) for probing loaded models.
inline Eigen::MatrixXd probe_rows(int n, int d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = rng.uniform(-3.0, 3.0);
    return X;
}

inline OstrelConfig plain_config() {
    OstrelConfig c;
    c.n_rounds = 25;
    c.d_geom_threshold = 100;
    c.n_bins = 16;
    return c;
}

inline OstrelConfig geometry_config() {
    OstrelConfig c;
    c.n_rounds = 30;
    c.refit_interval = 10;
    c.n_bins = 32;
    return c;
}

// -------------------------------------------------------------- comparisons

inline bool same_bits(const double* a, const double* b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

inline void expect_same(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, const char* what) {
    ASSERT_EQ(a.rows(), b.rows()) << what;
    ASSERT_EQ(a.cols(), b.cols()) << what;
    EXPECT_TRUE(same_bits(a.data(), b.data(), static_cast<std::size_t>(a.size()))) << what;
}

inline void expect_same(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    EXPECT_TRUE(same_bits(a.data(), b.data(), a.size())) << what;
}

// The message of the std::runtime_error `f` throws, or "" when it returns.
inline std::string runtime_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The refusal of a training-data read on a model saved without its training
// data.
inline std::string left_out(const char* what) {
    return std::string("this model was saved without its training data; save it with training_data=True to keep ") +
           what;
}

// Every output the Python classes offer, compared bit for bit. `b` was
// loaded from bytes; when they left the training data out (and `a` has a
// geometry model), b's training-data reads must refuse instead.
inline void expect_same_answers(const OstrelBase& a, const OstrelBase& b, const Eigen::MatrixXd& X_new,
                                bool training_data = true) {
    EXPECT_EQ(a.is_fitted(), b.is_fitted());
    EXPECT_EQ(a.convergence_round(), b.convergence_round());
    EXPECT_EQ(a.n_train(), b.n_train());
    EXPECT_EQ(a.n_init_reduced(), b.n_init_reduced());
    const double nm_a[] = {a.last_noise_modulation(), a.init_noise_modulation(), a.base_prediction()};
    const double nm_b[] = {b.last_noise_modulation(), b.init_noise_modulation(), b.base_prediction()};
    EXPECT_TRUE(same_bits(nm_a, nm_b, 3));
    expect_same(a.rho_trace(), b.rho_trace(), "rho_trace");
    expect_same(a.yw_eff_trace(), b.yw_eff_trace(), "yw_eff_trace");
    expect_same(a.convergence_history(), b.convergence_history(), "convergence_history");
    if (training_data || !a.model()) {
        expect_same(a.X_z(), b.X_z(), "X_z");
        EXPECT_EQ(a.partition_ids(), b.partition_ids());
        expect_same(a.train_predictions(), b.train_predictions(), "train_predictions");
    } else {
        EXPECT_EQ(runtime_error_of([&] { b.X_z(); }), left_out("X_z"));
        EXPECT_EQ(runtime_error_of([&] { b.partition_ids(); }), left_out("partition_ids"));
        EXPECT_EQ(runtime_error_of([&] { b.train_predictions(); }), left_out("train_predictions"));
    }
    expect_same(a.feature_importances(), b.feature_importances(), "feature_importances");

    EXPECT_EQ(runtime_error_of([&] { a.predict_raw(X_new); }), runtime_error_of([&] { b.predict_raw(X_new); }));
    if (a.is_fitted()) expect_same(a.predict_raw(X_new), b.predict_raw(X_new), "predict_raw");
    const std::string geometry_error = runtime_error_of([&] { a.to_z(X_new); });
    EXPECT_EQ(geometry_error, runtime_error_of([&] { b.to_z(X_new); }));
    EXPECT_EQ(geometry_error, runtime_error_of([&] { b.apply(X_new); }));
    if (geometry_error.empty()) {
        expect_same(a.to_z(X_new), b.to_z(X_new), "to_z");
        EXPECT_EQ(a.apply(X_new), b.apply(X_new));
    }
}

// Header fields sit at fixed offsets; the payload starts at byte 28.
inline void put_u32(Blob& blob, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) blob[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Recomputes the payload length and checksum of a (mutated) blob, so that the
// loader's structural checks, not the checksum, have to catch the mutation.
inline void reseal(Blob& blob) {
    if (blob.size() < ostrel::persist::kModelHeaderSize) return;
    const std::size_t payload = blob.size() - ostrel::persist::kModelHeaderSize;
    for (int k = 0; k < 8; ++k) blob[16 + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload) >> (8 * k));
    put_u32(blob, 24, ostrel::persist::crc32(blob.data() + ostrel::persist::kModelHeaderSize, payload));
}

inline std::string load_error(const Blob& blob, bool classifier = false) {
    try {
        if (classifier) {
            ostrel::persist::load_classifier(blob.data(), blob.size());
        } else {
            ostrel::persist::load_regressor(blob.data(), blob.size());
        }
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// -------------------------------------------------------------- fixtures

struct Fitted {
    OstrelRegressor plain_regressor{plain_config()};
    OstrelClassifier plain_classifier{plain_config()};
    OstrelRegressor geometry_regressor{geometry_config()};
    OstrelClassifier geometry_classifier{geometry_config()};
    OstrelMulticlassClassifier multiclass{geometry_config()};
    OstrelRegressor with_indicator{geometry_config()};  // its geometry model has a binary column
    Data reg = make_data(300, 4, 1, false);
    Data cls = make_data(300, 4, 2, true);
    Eigen::MatrixXd X_new = make_data(57, 4, 3, false).X;

    Fitted() {
        plain_regressor.fit_boosting(reg.X, reg.y);
        plain_classifier.fit_boosting(cls.X, cls.y);
        geometry_regressor.fit_boosting(reg.X, reg.y);
        geometry_classifier.fit_boosting(cls.X, cls.y);
        Eigen::MatrixXd X = reg.X;
        for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, 3) = X(i, 3) > 0.0 ? 1.0 : 0.0;
        with_indicator.fit_boosting(X, reg.y);
        // Three classes from the regression target's terciles, one weighted.
        Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(reg.X.rows(), 3);
        for (Eigen::Index i = 0; i < Y.rows(); ++i) Y(i, reg.y[i] < 0.3 ? 0 : reg.y[i] < 0.9 ? 1 : 2) = 1.0;
        multiclass.fit(reg.X, Y, Eigen::Vector3d(1.0, 2.0, 1.0));
    }
};

inline const Fitted& fitted() {
    static const Fitted f;
    return f;
}

}  // namespace persist_test
