/*
 * Checks that estimators survive save and load bit for bit, and that damaged model data is refused
 * with a message that names the problem. One set of estimators is fitted on first use and shared
 * as a const object, so tests that alter an estimator work on a copy or on one loaded from saved
 * bytes. Round trips go from save through a loader to expect_same_answers, then save again to
 * compare the bytes. Damage tests either edit the bytes, calling reseal where the checksum must
 * still match, or edit a loaded estimator and save it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/byte_io.h"
#include "ostrel/classifier.h"
#include "ostrel/crc32.h"
#include "ostrel/model_container.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/persistence.h"
#include "ostrel/regressor.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using ostrel::OstrelBase;
using ostrel::OstrelClassifier;
using ostrel::OstrelConfig;
using ostrel::OstrelMulticlassClassifier;
using ostrel::OstrelRegressor;
using Blob = std::vector<std::uint8_t>;

// One row of X and one entry of y belong together, so both have n rows.
struct Data {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

// The target reads columns 0 and 1, so d must be at least 2; further columns are pure noise to a
// learner. A row with x0 = 0 and x1 = 2 gives v = 0 + 0.5 * 4 plus a small noise term, which is
// above 0.6 and so gets label 1.
Data make_data(int n, int d, std::uint64_t seed, bool labels) {
    pelm::Pcg64 rng(seed);
    Data data{Eigen::MatrixXd(n, d), Eigen::VectorXd(n)};
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) data.X(i, j) = rng.uniform(-2.0, 2.0);
    for (int i = 0; i < n; ++i) {
        // The noise is drawn after the whole matrix is filled. Changing the order or number of
        // draws changes every data set built from a given seed.
        const double v = std::sin(data.X(i, 0)) + 0.5 * data.X(i, 1) * data.X(i, 1) + 0.1 * rng.uniform();
        data.y[i] = labels ? (v > 0.6 ? 1.0 : 0.0) : v;
    }
    return data;
}

// Rows of any width (also 0 columns) for probing loaded models.
Eigen::MatrixXd probe_rows(int n, int d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::MatrixXd X(n, d);
    // Filling through data() goes down the columns and needs no column to exist: with d = 0 the
    // size is 0 and the loop does nothing.
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = rng.uniform(-3.0, 3.0);
    return X;
}

// A d_geom_threshold of 100 is far above the 4 columns of the fixture data, while geometry_config
// leaves that field at its default. The two configurations thereby give fitted estimators of
// different make-up to store.
OstrelConfig plain_config() {
    OstrelConfig c;
    c.n_rounds = 25;
    c.d_geom_threshold = 100;
    c.n_bins = 16;
    return c;
}

OstrelConfig geometry_config() {
    OstrelConfig c;
    c.n_rounds = 30;
    c.refit_interval = 10;
    c.n_bins = 32;
    return c;
}

// -------------------------------------------------------------- comparisons

bool same_bits(const double* a, const double* b, std::size_t n) {
    // Comparing bytes keeps 0.0 and -0.0 apart and lets a NaN equal itself when its bits match,
    // both of which == would get wrong here. The test for n == 0 comes first because empty
    // containers may hand over null pointers, which memcmp must not receive even for zero bytes.
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// The shape checks must come first, since memcmp reads a.size() doubles from both sides. An ASSERT
// in a helper leaves only the helper, so the calling test goes on with its next comparison.
void expect_same(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, const char* what) {
    ASSERT_EQ(a.rows(), b.rows()) << what;
    ASSERT_EQ(a.cols(), b.cols()) << what;
    EXPECT_TRUE(same_bits(a.data(), b.data(), static_cast<std::size_t>(a.size()))) << what;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    EXPECT_TRUE(same_bits(a.data(), b.data(), a.size())) << what;
}

// The message of the std::runtime_error `f` throws, or "" when it returns.
std::string runtime_error_of(const std::function<void()>& f) {
    // Only std::runtime_error becomes text. Any other exception passes through and fails the
    // calling test, so a loaded estimator cannot hide a new kind of error behind an equal message.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Every output the Python classes offer, compared bit for bit.
void expect_same_answers(const OstrelBase& a, const OstrelBase& b, const Eigen::MatrixXd& X_new) {
    EXPECT_EQ(a.is_fitted(), b.is_fitted());
    EXPECT_EQ(a.convergence_round(), b.convergence_round());
    EXPECT_EQ(a.n_train(), b.n_train());
    EXPECT_EQ(a.n_init_reduced(), b.n_init_reduced());
    // These three are packed into arrays so that they can be compared by bits; EXPECT_EQ would
    // report a difference for a NaN that came back unchanged.
    const double nm_a[] = {a.last_noise_modulation(), a.init_noise_modulation(), a.base_prediction};
    const double nm_b[] = {b.last_noise_modulation(), b.init_noise_modulation(), b.base_prediction};
    EXPECT_TRUE(same_bits(nm_a, nm_b, 3));
    expect_same(a.rho_trace, b.rho_trace, "rho_trace");
    expect_same(a.yw_eff_trace, b.yw_eff_trace, "yw_eff_trace");
    expect_same(a.convergence_history, b.convergence_history, "convergence_history");
    expect_same(a.X_z, b.X_z, "X_z");
    EXPECT_EQ(a.partition_ids, b.partition_ids);
    expect_same(a.train_predictions, b.train_predictions, "train_predictions");
    expect_same(a.feature_importances(), b.feature_importances(), "feature_importances");

    // An unfitted pair has to fail with the same message, and a fitted pair has to give "" twice.
    // Only then are the values compared, because predict_raw throws on an estimator that is not
    // fitted.
    EXPECT_EQ(runtime_error_of([&] { a.predict_raw(X_new); }), runtime_error_of([&] { b.predict_raw(X_new); }));
    if (a.is_fitted()) expect_same(a.predict_raw(X_new), b.predict_raw(X_new), "predict_raw");
    // Whether the estimator can map rows is found out by trying. If to_z throws, the loaded
    // estimator must throw the same text from both to_z and apply; if it does not, the mapped rows
    // and partition ids are compared.
    const std::string geometry_error = runtime_error_of([&] { a.to_z(X_new); });
    EXPECT_EQ(geometry_error, runtime_error_of([&] { b.to_z(X_new); }));
    EXPECT_EQ(geometry_error, runtime_error_of([&] { b.apply(X_new); }));
    if (geometry_error.empty()) {
        expect_same(a.to_z(X_new), b.to_z(X_new), "to_z");
        EXPECT_EQ(a.apply(X_new), b.apply(X_new));
    }
}

// Header fields sit at fixed offsets; the payload starts at byte 28.
void put_u32(Blob& blob, std::size_t at, std::uint32_t v) {
    // Lowest byte first, independent of the host's byte order: v = 7 is written as 07 00 00 00.
    for (int k = 0; k < 4; ++k) blob[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Recomputes the payload length and checksum of a (mutated) blob, so that the
// loader's structural checks, not the checksum, have to catch the mutation.
void reseal(Blob& blob) {
    // A blob cut inside its header has no room for the two fields, so it stays as it is and the
    // loader meets it as a short header.
    if (blob.size() < ostrel::kModelHeaderSize) return;
    const std::size_t payload = blob.size() - ostrel::kModelHeaderSize;
    // The length takes bytes 16 to 23, lowest byte first. A payload of 300 bytes is 0x12C and
    // becomes 2C 01 followed by six zero bytes.
    for (int k = 0; k < 8; ++k) blob[16 + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload) >> (8 * k));
    // The checksum goes to bytes 24 to 27 and covers the payload only, so the header fields can be
    // edited without making it stale.
    put_u32(blob, 24, ostrel::crc32(blob.data() + ostrel::kModelHeaderSize, payload));
}

// The flag picks the loader and with it the estimator kind that is asked for. An empty result
// means the blob loaded; exceptions other than std::invalid_argument are not caught and fail the
// test.
std::string load_error(const Blob& blob, bool classifier = false) {
    try {
        if (classifier) {
            ostrel::load_classifier(blob.data(), blob.size());
        } else {
            ostrel::load_regressor(blob.data(), blob.size());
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
    // The data members are initialised before the constructor body runs, which is what lets the
    // body fit on them. Three different seeds keep the regression data, the labelled data and the
    // new rows independent.
    Data reg = make_data(300, 4, 1, false);
    Data cls = make_data(300, 4, 2, true);
    Eigen::MatrixXd X_new = make_data(57, 4, 3, false).X;

    Fitted() {
        plain_regressor.fit_boosting(reg.X, reg.y);
        plain_classifier.fit_boosting(cls.X, cls.y);
        geometry_regressor.fit_boosting(reg.X, reg.y);
        geometry_classifier.fit_boosting(cls.X, cls.y);
        // The indicator column is written into a copy, because the multiclass fit below still
        // needs the original reg.X.
        Eigen::MatrixXd X = reg.X;
        for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, 3) = X(i, 3) > 0.0 ? 1.0 : 0.0;
        with_indicator.fit_boosting(X, reg.y);
        // Three classes from the regression target's terciles, one weighted.
        Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(reg.X.rows(), 3);
        // Each row gets a single 1. A target of 0.5 is not below 0.3 but is below 0.9, so it marks
        // column 1.
        for (Eigen::Index i = 0; i < Y.rows(); ++i) Y(i, reg.y[i] < 0.3 ? 0 : reg.y[i] < 0.9 ? 1 : 2) = 1.0;
        multiclass.fit(reg.X, Y, Eigen::Vector3d(1.0, 2.0, 1.0));
    }
};

const Fitted& fitted() {
    // The static is built on the first call and kept for the rest of the process, so the fits run
    // once however many tests ask for them. No test may depend on being the first to call.
    static const Fitted f;
    return f;
}

// -------------------------------------------------------------- tests

TEST(Crc32, MatchesTheCommonCheckValueAndTheBytewiseDefinition) {
    const char* check = "123456789";
    EXPECT_EQ(ostrel::crc32(reinterpret_cast<const std::uint8_t*>(check), 9), 0xCBF43926U);
    EXPECT_EQ(ostrel::crc32(nullptr, 0), 0U);

    pelm::Pcg64 rng(7);
    Blob bytes(300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng.next_u64());
    // The lengths lie just below, at and just above 8, besides some longer ones, so a routine that
    // takes several bytes per step would show a mistake at the step boundary or in the leftover
    // bytes.
    for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 63u, 300u}) {
        std::uint32_t c = 0xFFFFFFFFU;
        for (std::size_t i = 0; i < len; ++i) {
            c ^= bytes[i];
            // This is the plain bit-at-a-time form with the reflected polynomial: the low bit
            // decides whether the polynomial is mixed in after the shift. It serves as an
            // independent reference for the library's routine.
            for (int k = 0; k < 8; ++k) c = (c & 1U) ? (c >> 1) ^ 0xEDB88320U : c >> 1;
        }
        EXPECT_EQ(ostrel::crc32(bytes.data(), len), c ^ 0xFFFFFFFFU) << len;
    }
}

TEST(ByteIo, ScalarsAreLittleEndianAndListsAreCheckedBeforeAllocation) {
    ostrel::ByteWriter w;
    w.u32(0x01020304U);
    w.f64(-0.0);
    w.i32(-2);
    const Blob b = w.take();
    // The fields follow each other without padding: 4 bytes, 8 bytes and 4 bytes. The double
    // therefore fills bytes 4 to 11.
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(b[11], 0x80);  // sign bit of -0.0 in the last byte
    // The third argument shifts the positions named in error messages. After all 16 bytes are
    // read, the failing read below is reported at 100 + 16 = 116.
    ostrel::ByteReader r(b.data(), b.size(), 100);
    EXPECT_EQ(r.u32("a"), 0x01020304U);
    // Equality would accept 0.0 here, since -0.0 == 0.0; the sign bit shows that the value came
    // back exactly.
    EXPECT_TRUE(std::signbit(r.f64("b")));
    EXPECT_EQ(r.i32("c"), -2);
    try {
        r.u8("the next field");
        FAIL() << "read past the end";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "model data truncated at byte 116: the next field needs 1 bytes, 0 left");
    }

    // A count of 2^32 - 1 doubles with 4 bytes left is refused, not allocated.
    const Blob huge = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    ostrel::ByteReader h(huge.data(), huge.size());
    EXPECT_THROW(h.f64_list("list", std::numeric_limits<std::size_t>::max()), std::invalid_argument);
    // Read as two little-endian 32-bit values, the shape is 2147483647 by 2147483647. That many
    // doubles would take about 3.7e19 bytes, more than a 64-bit size can hold, so the check must
    // not rely on a product that can wrap around to a small number.
    const Blob shape = {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2};
    ostrel::ByteReader s(shape.data(), shape.size());
    EXPECT_THROW(s.f64_matrix("matrix"), std::invalid_argument);
}

TEST(Persistence, FittedAndUnfittedEstimatorsRoundTripExactly) {
    const Fitted& f = fitted();
    // These settings are never used for a fit. They are there to send a NaN, a negative integer
    // and two texts through storage, and the unfitted estimators must load with them as they are.
    OstrelConfig odd = plain_config();
    odd.loss = "absolute_error";
    odd.partitioner = "dorn";
    odd.learning_rate = std::numeric_limits<double>::quiet_NaN();
    odd.random_state = -7;
    const OstrelRegressor unfitted_regressor(odd);
    const OstrelClassifier unfitted_classifier(odd);

    // The classifier flag must match the real type behind the base pointer, because the loop below
    // casts on its word alone with static_cast.
    struct Case {
        const char* name;
        const OstrelBase* estimator;
        bool classifier;
    };
    // This stops the test before the next line dereferences a missing model. The next line then
    // proves that the 0/1 column 3 was recognised, without which the indicator case would test
    // nothing special.
    ASSERT_TRUE(f.with_indicator.model);
    EXPECT_EQ(f.with_indicator.model->binary_features, std::vector<std::int32_t>{3});
    const Case cases[] = {
        {"plain regressor", &f.plain_regressor, false},
        {"plain classifier", &f.plain_classifier, true},
        {"geometry regressor", &f.geometry_regressor, false},
        {"geometry classifier", &f.geometry_classifier, true},
        {"geometry regressor with an indicator column", &f.with_indicator, false},
        {"unfitted regressor", &unfitted_regressor, false},
        {"unfitted classifier", &unfitted_classifier, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.classifier) {
            const auto& original = static_cast<const OstrelClassifier&>(*c.estimator);
            const Blob blob = ostrel::save(original);
            EXPECT_EQ(ostrel::peek_kind(blob.data(), blob.size()), ostrel::EstimatorKind::Classifier);
            const OstrelClassifier loaded = ostrel::load_classifier(blob.data(), blob.size());
            expect_same_answers(original, loaded, f.X_new);
            // The class and probability outputs are compared only for fitted estimators; the
            // failure of unfitted ones is already compared through predict_raw in
            // expect_same_answers.
            if (original.is_fitted()) {
                EXPECT_EQ(original.predict(f.X_new), loaded.predict(f.X_new));
                expect_same(original.predict_proba(f.X_new), loaded.predict_proba(f.X_new), "predict_proba");
            }
            // Saving the loaded estimator gives the same bytes: nothing stored
            // was lost or changed on the way.
            EXPECT_EQ(ostrel::save(loaded), blob);
        } else {
            const auto& original = static_cast<const OstrelRegressor&>(*c.estimator);
            const Blob blob = ostrel::save(original);
            EXPECT_EQ(ostrel::peek_kind(blob.data(), blob.size()), ostrel::EstimatorKind::Regressor);
            const OstrelRegressor loaded = ostrel::load_regressor(blob.data(), blob.size());
            expect_same_answers(original, loaded, f.X_new);
            if (original.is_fitted()) expect_same(original.predict(f.X_new), loaded.predict(f.X_new), "predict");
            EXPECT_EQ(ostrel::save(loaded), blob);
        }
    }
    // The configuration comes back field by field, NaN and texts included.
    const OstrelRegressor back = [&] {
        const Blob blob = ostrel::save(unfitted_regressor);
        return ostrel::load_regressor(blob.data(), blob.size());
    }();
    EXPECT_EQ(back.config.loss, "absolute_error");
    EXPECT_EQ(back.config.partitioner, "dorn");
    EXPECT_TRUE(std::isnan(back.config.learning_rate));
    EXPECT_EQ(back.config.random_state, -7);
    EXPECT_EQ(back.config.n_bins, 16);
}

TEST(Persistence, MulticlassRoundTripsExactly) {
    const Fitted& f = fitted();
    OstrelConfig odd = geometry_config();
    odd.generation_strategy = "copula";
    const OstrelMulticlassClassifier unfitted(odd);
    for (const OstrelMulticlassClassifier* original : {&f.multiclass, &unfitted}) {
        const Blob blob = ostrel::save(*original);
        EXPECT_EQ(ostrel::peek_kind(blob.data(), blob.size()), ostrel::EstimatorKind::MulticlassClassifier);
        const OstrelMulticlassClassifier loaded = ostrel::load_multiclass(blob.data(), blob.size());
        expect_same_answers(*original, loaded, f.X_new);
        EXPECT_EQ(loaded.n_classes(), original->n_classes());
        // The base-class comparison knows nothing of the per-class members, so the weights,
        // training predictions and importances are compared here, for the unfitted estimator as
        // well.
        expect_same(original->class_weights, loaded.class_weights, "class_weights");
        expect_same(original->train_predictions_multi, loaded.train_predictions_multi, "train_predictions_multi");
        expect_same(original->feature_importances_multi(), loaded.feature_importances_multi(), "importances");
        EXPECT_EQ(runtime_error_of([&] { original->predict_raw_multi(f.X_new); }),
                  runtime_error_of([&] { loaded.predict_raw_multi(f.X_new); }));
        if (original->is_fitted()) {
            expect_same(original->predict_raw_multi(f.X_new), loaded.predict_raw_multi(f.X_new), "logits");
            expect_same(original->predict_proba_multi(f.X_new), loaded.predict_proba_multi(f.X_new), "proba");
            EXPECT_EQ(original->predict_multi(f.X_new), loaded.predict_multi(f.X_new));
        }
        EXPECT_EQ(ostrel::save(loaded), blob);
    }
    // Kinds are not interchangeable.
    const Blob blob = ostrel::save(f.multiclass);
    // A call of rfind with position 0 can only match at the start, so a result of 0 means that the
    // message begins with this text.
    EXPECT_EQ(load_error(blob, true).rfind("wrong estimator kind: the model data holds a multiclass classifier", 0),
              0u);
    // Every class tree must have the estimator's width, like the binary ones.
    OstrelMulticlassClassifier narrow = ostrel::load_multiclass(blob.data(), blob.size());
    // The root of one class tree is pointed at column 7 while the estimator has columns 0 to 3.
    // The change is made on a loaded estimator, which leaves the shared fixture untouched.
    narrow.class_learners[2][0].tree.nodes[0].feature = 7;
    try {
        const Blob bad = ostrel::save(narrow);
        ostrel::load_multiclass(bad.data(), bad.size());
        FAIL() << "loaded a tree that reads column 7 of 4";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("feature 7 outside 0..3"), std::string::npos) << e.what();
    }
}

TEST(Persistence, GeometryModelComesBackUsableBeyondPrediction) {
    const Fitted& f = fitted();
    ASSERT_TRUE(f.geometry_regressor.model);
    const Blob blob = ostrel::save(f.geometry_regressor);
    OstrelRegressor loaded = ostrel::load_regressor(blob.data(), blob.size());
    ASSERT_TRUE(loaded.model);
    const pelm::PELM& a = *f.geometry_regressor.model;
    // The loaded model is taken by non-const reference because restore_generators below changes
    // it; the fixture's model is only read.
    pelm::PELM& b = *loaded.model;
    EXPECT_EQ(a.reduce_indices(std::nullopt, 0.5, "variance", true),
              b.reduce_indices(std::nullopt, 0.5, "variance", true));
    expect_same(a.compute_novelty(f.X_new), b.compute_novelty(f.X_new), "novelty");

    // Generators are not stored; restoring them reproduces the saved model's
    // synthetic rows exactly.
    EXPECT_EQ(runtime_error_of([&] { b.expand(40, true); }), "Expander not fitted");
    ostrel::restore_generators(b);
    expect_same(a.expand(40, true), b.expand(40, true), "expand");
}

TEST(Persistence, LoadedEstimatorFitsAgainLikeAFreshOne) {
    const Fitted& f = fitted();
    const Blob blob = ostrel::save(f.geometry_classifier);
    OstrelClassifier loaded = ostrel::load_classifier(blob.data(), blob.size());
    OstrelClassifier fresh(geometry_config());
    // The new data has 200 rows and 3 columns against the 300 rows and 4 columns of the first fit,
    // so state left over from loading would have the wrong size or change the result.
    const Data other = make_data(200, 3, 9, true);
    loaded.fit_boosting(other.X, other.y);
    fresh.fit_boosting(other.X, other.y);
    const Eigen::MatrixXd X_new = make_data(20, 3, 10, false).X;
    expect_same(loaded.predict_raw(X_new), fresh.predict_raw(X_new), "refit predictions");
    expect_same(loaded.to_z(X_new), fresh.to_z(X_new), "refit to_z");
    // Equal bytes say more than equal predictions: they also reveal stored state that survived the
    // second fit without affecting the outputs compared above.
    EXPECT_EQ(ostrel::save(loaded), ostrel::save(fresh));
}

TEST(Persistence, StateThatDiffersFromTheSharedCopiesIsStoredExplicitly) {
    const Fitted& f = fitted();
    OstrelRegressor changed = f.geometry_regressor;
    // Own copies that no longer equal what a fit shares: a learner's feature
    // list and edges, and the estimator's copies of the model's rows and ids.
    changed.learners[3].features = {2, 0};
    changed.learners[4].tree.bin_edges[1][0] = -5.0;
    changed.X_z(0, 0) += 1.0;
    changed.partition_ids[0] = 1000;
    const Blob blob = ostrel::save(changed);
    // Copies that equal the shared data take less room than ones written out in full, so the
    // changed estimator must give a longer blob. Equal sizes would mean that the edits were lost.
    EXPECT_GT(blob.size(), ostrel::save(f.geometry_regressor).size());
    const OstrelRegressor loaded = ostrel::load_regressor(blob.data(), blob.size());
    EXPECT_EQ(loaded.learners[3].features, changed.learners[3].features);
    EXPECT_EQ(loaded.learners[4].tree.bin_edges, changed.learners[4].tree.bin_edges);
    // Learner 5 was not edited and must still receive the estimator's own edges. Sharing is thus
    // settled for each learner, and the edit to learner 4 does not spread.
    EXPECT_EQ(loaded.learners[5].tree.bin_edges, changed.bin_edges);
    // This also compares X_z and partition_ids, which covers the two edits made to the estimator's
    // copies.
    expect_same_answers(changed, loaded, f.X_new);
    EXPECT_EQ(ostrel::save(loaded), blob);
}

TEST(Persistence, FramingFaultsNameTheProblem) {
    const Blob good = ostrel::save(fitted().plain_regressor);
    struct Case {
        const char* name;
        std::function<void(Blob&)> mutate;
        std::string message_start;
    };
    // None of these edits is resealed, so the expected messages also fix the order of checks.
    // Removing the last byte spoils the checksum too, yet the truncation must be reported, which
    // means the length is tested first. The checksum case flips one bit of byte 100, which is byte
    // 72 of the payload.
    const Case cases[] = {
        {"empty", [](Blob& b) { b.clear(); }, "model data truncated at byte 0"},
        {"short header", [](Blob& b) { b.resize(10); }, "model data truncated at byte 10"},
        {"cut payload", [](Blob& b) { b.pop_back(); },
         "model data truncated at byte " + std::to_string(good.size() - 1)},
        {"bad magic", [](Blob& b) { b[1] = 'X'; }, "not an ostrel model"},
        {"version", [](Blob& b) { put_u32(b, 8, 7); }, "unsupported model format version 7"},
        {"kind", [](Blob& b) { put_u32(b, 12, 9); }, "unknown estimator kind 9"},
        {"wrong kind", [](Blob& b) { put_u32(b, 12, 2); }, "wrong estimator kind: the model data holds a classifier"},
        {"checksum", [](Blob& b) { b[100] ^= 0x10; }, "checksum mismatch"},
        {"trailing", [](Blob& b) { b.push_back(0); }, "model data has 1 trailing bytes"},
    };
    for (const Case& c : cases) {
        Blob blob = good;
        c.mutate(blob);
        const std::string message = load_error(blob);
        // A blob that loads yields an empty message, which starts with none of the expected texts
        // and therefore fails the case.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.name << ": " << message;
    }
}

TEST(Persistence, StructuralFaultsAreRejectedEvenWithAValidChecksum) {
    const Fitted& f = fitted();
    // Each case damages one thing in memory, and the save that follows computes a matching
    // checksum. The loader can then refuse the data only by looking at its structure.
    struct Case {
        const char* name;
        std::function<void(OstrelRegressor&)> corrupt;
        const char* message_part;
    };
    const Case cases[] = {
        {"child loops back", [](OstrelRegressor& e) { e.learners[0].tree.nodes[0].left = 0; }, "children 0, 2"},
        {"child past end", [](OstrelRegressor& e) { e.learners[1].tree.nodes[0].right = 99; }, "must lie in 1.."},
        {"feature out of range", [](OstrelRegressor& e) { e.learners[2].tree.nodes[0].feature = 4; },
         "feature 4 outside 0..3"},
        {"leaf id out of range",
         [](OstrelRegressor& e) {
             // All leaves are changed because the position of a leaf depends on the fitted tree;
             // the loader will meet one whatever the tree's shape.
             for (auto& n : e.learners[0].tree.nodes)
                 if (n.is_leaf) n.leaf_id = 77;
         },
         "leaf id 77"},
        {"NaN threshold",
         [](OstrelRegressor& e) { e.learners[0].tree.nodes[0].threshold = std::nan(""); }, "threshold is NaN"},
        {"tree of another width", [](OstrelRegressor& e) {
             // The importances are resized together with the feature count. With the count alone
             // changed, the tree would contradict itself and the comparison with the estimator's
             // width might not be the check that answers.
             auto& t = e.learners[0].tree;
             t.n_features = 9;
             t.feature_importances.resize(9);
         }, "has 9 features, the estimator 4"},
        {"importances length", [](OstrelRegressor& e) { e.learners[0].tree.feature_importances.pop_back(); },
         "3 feature importances for 4 features"},
        {"unsorted edges", [](OstrelRegressor& e) { std::swap(e.bin_edges[0][0], e.bin_edges[0][1]); },
         "estimator edges of column 0 must be ascending"},
        {"binner bins", [](OstrelRegressor& e) { e.binner.n_bins = 1000; }, "binner bin count 1000"},
        {"feature indices", [](OstrelRegressor& e) { e.feature_indices[2] = 3; }, "feature index 2 is 3"},
        {"partition id", [](OstrelRegressor& e) { e.model->partition_ids[5] = -1; }, "partition id -1 of row 5"},
        {"whitener scale", [](OstrelRegressor& e) { e.model->whitener.scales[1] = 0.0; },
         "whitener scale 1 must be finite and positive"},
        {"model rows", [](OstrelRegressor& e) { e.model->X(3, 1) = INFINITY; }, "rows must be finite"},
        {"feature lists", [](OstrelRegressor& e) { e.model->binary_features.push_back(0); },
         "must split the columns"},
        {"code matrix", [](OstrelRegressor& e) { e.model->X_binned.resize(3, 1); }, "bin codes are 3 x 1"},
        {"split strategy", [](OstrelRegressor& e) { e.model->config.split_strategy = pelm::SplitStrategy(5); },
         "unknown split strategy 5"},
        {"threads", [](OstrelRegressor& e) { e.model->config.n_threads = 1 << 20; }, "n_threads 1048576"},
    };
    for (const Case& c : cases) {
        // A loaded copy owns its own geometry model, so the fixture stays intact.
        const Blob blob = ostrel::save(f.geometry_regressor);
        OstrelRegressor e = ostrel::load_regressor(blob.data(), blob.size());
        c.corrupt(e);
        // The save happens outside load_error's try block, so it has to write the damaged state
        // without throwing; the refusal must come from the loader.
        const std::string message = load_error(ostrel::save(e));
        EXPECT_EQ(message.rfind("invalid model data at byte ", 0), 0u) << c.name << ": " << message;
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
    }
}

// Loads a mutated blob of either binary kind. A blob that loads must then
// serve every method without crashing; one that does not must say why with
// std::invalid_argument. Returns true when it loaded.
bool load_and_use(const Blob& blob) {
    try {
        const ostrel::EstimatorKind kind = ostrel::peek_kind(blob.data(), blob.size());
        // All three kinds are created up front so that the base pointer refers to an object that
        // lives until the end of the block, whichever branch fills it.
        OstrelRegressor reg{OstrelConfig()};
        OstrelClassifier cls{OstrelConfig()};
        OstrelMulticlassClassifier multi{OstrelConfig()};
        OstrelBase* e = nullptr;
        if (kind == ostrel::EstimatorKind::Regressor) {
            reg = ostrel::load_regressor(blob.data(), blob.size());
            e = &reg;
        } else if (kind == ostrel::EstimatorKind::Classifier) {
            cls = ostrel::load_classifier(blob.data(), blob.size());
            e = &cls;
        } else {
            multi = ostrel::load_multiclass(blob.data(), blob.size());
            e = &multi;
        }
        // The width is taken from the loaded estimator, since a mutation may have produced a valid
        // model with another number of columns, even none.
        const Eigen::MatrixXd X = probe_rows(5, static_cast<int>(e->feature_indices.size()), 4);
        // A mutated but loadable blob may be unfitted. That is the only runtime error accepted
        // here; any other text is reported.
        const std::string not_fitted = runtime_error_of([&] { e->predict_raw(X); });
        EXPECT_TRUE(not_fitted.empty() || not_fitted == "Model not fitted") << not_fitted;
        // The results here and below are dropped on purpose: mutated values have no expected
        // answer, so what counts is that the calls return.
        e->predict_from_trees(X, -1);
        e->feature_importances();
        if (kind == ostrel::EstimatorKind::MulticlassClassifier) {
            multi.feature_importances_multi();
            if (multi.is_fitted()) multi.predict_multi(X);
        }
        if (e->model) {
            // The geometry model gets probe rows as wide as its own X_z, not as wide as the
            // estimator's feature list.
            const Eigen::MatrixXd Xm = probe_rows(5, static_cast<int>(e->model->X_z.cols()), 5);
            e->to_z(Xm);
            e->apply(Xm);
        }
        // Saving needs the concrete type, which the base pointer does not give, so the kind is
        // tested once more.
        if (kind == ostrel::EstimatorKind::Regressor) {
            ostrel::save(reg);
        } else if (kind == ostrel::EstimatorKind::Classifier) {
            ostrel::save(cls);
        } else {
            ostrel::save(multi);
        }
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

TEST(PersistenceFuzz, TruncationsFlipsAndSplicesLoadOrFailCleanly) {
    const Fitted& f = fitted();
    const OstrelRegressor unfitted(plain_config());
    // The seeds span a regressor, a classifier with geometry, an unfitted estimator and a
    // multiclass one, so mutations strike different payload layouts.
    const std::vector<Blob> seeds = {ostrel::save(f.plain_regressor), ostrel::save(f.geometry_classifier),
                                     ostrel::save(unfitted), ostrel::save(f.multiclass)};
    pelm::Pcg64 rng(2024);
    // Gives an index from 0 to at most n - 1. n must be at least 1, as the range would otherwise
    // end below its start. The generator has a fixed seed, so a failing trial can be repeated.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng.uniform_int(0, static_cast<std::int64_t>(n) - 1)); };

    int loaded = 0;
    int rejected = 0;
    for (int trial = 0; trial < 12000; ++trial) {
        // Six trials in a row use the same seed, one for each mutation, before the next seed takes
        // its turn. Trial 13 takes seed 13 / 6 = 2 and mutation 13 % 6 = 1. Over 12000 trials
        // every pair of seed and mutation comes up 500 times.
        const Blob& seed = seeds[static_cast<std::size_t>(trial / 6) % seeds.size()];
        Blob blob = seed;
        switch (trial % 6) {
            case 0:  // truncation
                // The new length is always below the old one, so at least one byte is missing.
                blob.resize(pick(seed.size()));
                break;
            case 1:  // a few bit flips anywhere
                // One to four flips. Two of them can hit the same bit and cancel out, in which
                // case the blob is unchanged and loads.
                for (int k = 0, flips = 1 + static_cast<int>(pick(4)); k < flips; ++k)
                    blob[pick(blob.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            default: {
                // Payload mutations behind a recomputed checksum.
                const std::size_t head = ostrel::kModelHeaderSize;
                const std::size_t n = blob.size() - head;
                const int kind = trial % 6;
                if (kind == 2) {
                    for (int k = 0, flips = 1 + static_cast<int>(pick(3)); k < flips; ++k)
                        blob[head + pick(n)] ^= static_cast<std::uint8_t>(1u << pick(8));
                } else if (kind == 3) {
                    // Between 0 and n - 1 payload bytes remain. With the length field rewritten by
                    // reseal, the shortage shows up only while the fields are being read.
                    blob.resize(head + pick(n));
                } else if (kind == 4) {
                    // Splice: overwrite a span with bytes from elsewhere in a seed.
                    const Blob& donor = seeds[pick(seeds.size())];
                    const std::size_t len = 1 + pick(16);
                    const std::size_t to = head + pick(n);
                    const std::size_t from = pick(donor.size());
                    // The copy stops at whichever end comes first and never changes the blob's
                    // length: a span of 16 with 10 bytes left in the target copies 10. The source
                    // may lie in the donor's header.
                    for (std::size_t k = 0; k < len && to + k < blob.size() && from + k < donor.size(); ++k)
                        blob[to + k] = donor[from + k];
                } else {
                    // Insert or delete a span.
                    const std::size_t at = head + pick(n);
                    const std::size_t len = 1 + pick(8);
                    if (rng.uniform() < 0.5) {
                        // The position is always inside the blob, so at least one byte goes; min
                        // keeps the end of the span from passing the end of the blob.
                        blob.erase(blob.begin() + static_cast<std::ptrdiff_t>(at),
                                   blob.begin() + static_cast<std::ptrdiff_t>(std::min(blob.size(), at + len)));
                    } else {
                        blob.insert(blob.begin() + static_cast<std::ptrdiff_t>(at), len,
                                    static_cast<std::uint8_t>(pick(256)));
                    }
                }
                // This must follow the mutation, because both the length and the checksum depend
                // on the final payload.
                reseal(blob);
            }
        }
        (load_and_use(blob) ? loaded : rejected) += 1;
    }
    // Both outcomes occur: resealed mutations reach the structural checks, and
    // mutations of values (not structure) still give loadable models.
    EXPECT_GT(loaded, 100);
    EXPECT_GT(rejected, 6000);
}

}  // namespace
