/*
 * Fits estimators from a row source that hands over blocks of rows on request and demands exactly
 * the results of a fit given the whole matrices. The in-memory fit has to run first, since its
 * binner supplies the edges, binary flags and bin count the source is built from. The source then
 * copies the requested rows out of the same matrices and counts the requests. Both fits share one
 * configuration and seed, without which their blocks would hold different rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "ostrel/row_source.h"
#include "pelm/pcg64.h"

namespace {

using ostrel::GatheredRows;
using ostrel::OstrelConfig;

struct Rows {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    Eigen::MatrixXd Y;  // one-hot labels of three classes
};

Rows make_rows(int n, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    // X and y are overwritten in full below, so they may start uninitialised; Y gets a single 1
    // per row and has to start at zero.
    Rows r{Eigen::MatrixXd(n, 4), Eigen::VectorXd(n), Eigen::MatrixXd::Zero(n, 3)};
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < n; ++i) r.X(i, j) = rng.uniform(-2.0, 2.0);
    for (int i = 0; i < n; ++i) {
        r.y[i] = std::sin(r.X(i, 0)) + r.X(i, 1) * r.X(i, 2) + 0.1 * rng.uniform();
        // A target of -0.7 goes to class 0, -0.5 and 0.2 go to class 1, and 0.5 goes to class 2,
        // since both cuts are strict.
        r.Y(i, r.y[i] < -0.5 ? 0 : (r.y[i] < 0.5 ? 1 : 2)) = 1.0;
    }
    return r;
}

// Geometry path, blocks of 100 of 400 rows, a block switch every 4 rounds:
// the fit runs through the first pass and into a reshuffled second one.
OstrelConfig block_config() {
    OstrelConfig c;
    c.n_rounds = 24;
    c.d_geom_threshold = 0;
    c.n_bins = 16;
    // Four blocks make a pass over 400 rows: the switches at rounds 4, 8 and 12 use up the first
    // pass and the one at 16 starts the second.
    c.sample_block_n = 100;
    c.refit_interval = 4;
    c.random_state = 11;
    return c;
}

// A row source fetching from `rows` in memory, counting the blocks asked for.
GatheredRows gathered(const Rows& rows, const pelm::Binner& binner, bool labels, int* fetches) {
    // The callback keeps a reference to `rows` and the caller's counter pointer, so both must
    // outlive the returned source.
    return GatheredRows(rows.X.rows(), binner.edges, binner.is_binary, binner.n_bins,
                        [&rows, labels, fetches](const std::vector<std::int32_t>& wanted, ostrel::BlockRows& out) {
                            ++*fetches;
                            const Eigen::Index m = static_cast<Eigen::Index>(wanted.size());
                            out.X.resize(m, rows.X.cols());
                            // One of the two targets is filled and the other gets size 0: y for
                            // the regressor, one-hot labels for the multiclass fit.
                            out.y.resize(labels ? 0 : m);
                            out.labels.resize(labels ? m : 0, labels ? rows.Y.cols() : 0);
                            for (Eigen::Index k = 0; k < m; ++k) {
                                out.X.row(k) = rows.X.row(wanted[static_cast<std::size_t>(k)]);
                                if (labels) {
                                    out.labels.row(k) = rows.Y.row(wanted[static_cast<std::size_t>(k)]);
                                } else {
                                    out.y[k] = rows.y[wanted[static_cast<std::size_t>(k)]];
                                }
                            }
                        });
}

TEST(GatheredRows, RegressorFitEqualsTheInMemoryBlockSampledFit) {
    const Rows rows = make_rows(400, 3);
    ostrel::OstrelRegressor memory(block_config());
    memory.fit_boosting(rows.X, rows.y);

    int fetches = 0;
    ostrel::OstrelRegressor outside(block_config());
    // The null pointers take the places where the multiclass test passes held-out targets and
    // rows, so this fit runs through its 24 rounds without held-out scoring.
    const ostrel::FitRecord record =
        outside.fit_rows(gathered(rows, memory.binner(), false, &fetches), nullptr, nullptr, ostrel::FitOptions());
    EXPECT_EQ(record.n_iter, 24);
    EXPECT_EQ(fetches, 1 + 5);  // the first block and one per block switch (rounds 4, 8, ..., 20)
    EXPECT_EQ(outside.learners().size(), memory.learners().size());
    EXPECT_EQ(outside.rho_trace(), memory.rho_trace());
    EXPECT_EQ(outside.predict_raw(rows.X), memory.predict_raw(rows.X));
    EXPECT_EQ(outside.to_z(rows.X), memory.to_z(rows.X));
    // Counts the rows of the whole source, not the 100 of the current block.
    EXPECT_EQ(outside.fitted_model().n_train, 400);
    EXPECT_EQ(outside.train_predictions().size(), 0);  // only the last block's scores would be known
}

TEST(GatheredRows, MulticlassFitWithEarlyStoppingEqualsTheInMemoryFit) {
    const Rows rows = make_rows(400, 5);
    const Rows held = make_rows(80, 6);
    OstrelConfig c = block_config();
    c.n_rounds = 60;
    c.learning_rate = 0.8;
    const ostrel::StoppingRule rule{3, 1e-7};
    const Eigen::VectorXd weights = Eigen::VectorXd::Ones(3);
    ostrel::OstrelMulticlassClassifier memory(c);
    const ostrel::FitRecord expected = memory.fit(rows.X, rows.Y, weights, held.X, held.Y, rule);
    ASSERT_LT(expected.best_iteration, expected.n_iter);  // stopped, back at the best round's block

    int fetches = 0;
    ostrel::OstrelMulticlassClassifier outside(c);
    ostrel::HeldOutRows held_rows(held.X, rule, nullptr);
    const ostrel::FitRecord record = outside.fit_rows(gathered(rows, memory.binner(), true, &fetches), 3, weights,
                                                      &held.Y, &held_rows, ostrel::FitOptions());
    EXPECT_EQ(record.validation_loss, expected.validation_loss);
    EXPECT_EQ(record.best_iteration, expected.best_iteration);
    EXPECT_EQ(outside.predict_raw_multi(rows.X), memory.predict_raw_multi(rows.X));
    EXPECT_EQ(outside.to_z(held.X), memory.to_z(held.X));
}

TEST(GatheredRows, RefusesWhatItCannotFit) {
    const Rows rows = make_rows(400, 7);
    ostrel::OstrelRegressor memory(block_config());
    memory.fit_boosting(rows.X, rows.y);
    int fetches = 0;

    OstrelConfig whole = block_config();
    whole.sample_block_n = 400;  // one block holds every row: block sampling is off
    ostrel::OstrelRegressor no_blocks(whole);
    EXPECT_THROW(no_blocks.fit_rows(gathered(rows, memory.binner(), false, &fetches), nullptr, nullptr,
                                    ostrel::FitOptions()),
                 std::invalid_argument);

    OstrelConfig other_bins = block_config();
    // The source is built with the 16 bins of the fitted binner, which contradicts a configuration
    // asking for 32.
    other_bins.n_bins = 32;
    ostrel::OstrelRegressor wrong_bins(other_bins);
    EXPECT_THROW(wrong_bins.fit_rows(gathered(rows, memory.binner(), false, &fetches), nullptr, nullptr,
                                     ostrel::FitOptions()),
                 std::invalid_argument);

    const GatheredRows short_blocks(400, memory.binner().edges, memory.binner().is_binary, 16,
                                    [](const std::vector<std::int32_t>&, ostrel::BlockRows& out) {
                                        // Returns 3 rows with the right 4 columns whatever is
                                        // asked for, while the configuration wants blocks of 100.
                                        out.X = Eigen::MatrixXd::Zero(3, 4);
                                        out.y = Eigen::VectorXd::Zero(3);
                                    });
    ostrel::OstrelRegressor est(block_config());
    EXPECT_THROW(est.fit_rows(short_blocks, nullptr, nullptr, ostrel::FitOptions()), std::invalid_argument);

    std::vector<std::vector<double>> bad_edges = memory.binner().edges;
    // The edges of the first column now run backwards; the throw must come from the constructor,
    // with no estimator involved.
    bad_edges[0] = {1.0, 0.0};
    EXPECT_THROW(GatheredRows(400, bad_edges, memory.binner().is_binary, 16, nullptr), std::invalid_argument);
    // The first two refusals used the counting source, so a count of 0 shows they came before a
    // block was requested.
    EXPECT_EQ(fetches, 0);
}

}  // namespace
