// Fitting the per-partition generators: the records, the kernels behind them
// and prepare's partition bookkeeping and threading.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "expander_test_data.h"
#include "pelm/expander.h"
#include "pelm/expander_fit.h"
#include "pelm/parallel.h"
#include "pelm/pelm_config.h"

namespace {

using pelm::Expander;
using pelm::GenerationStrategy;
using pelm::PartitionKDEParams;

// Each strategy a record can be requested with, including Auto, which fitting turns into a
// concrete one. The tests below sweep this list when a rule must hold whatever generator is
// chosen: the one-point record, the binary frequencies and independence from the thread count. The
// remaining fitting tests pick one strategy and compare its fields with values worked out by hand
// or recomputed here.
const GenerationStrategy kAllStrategies[] = {
    pelm::Epanechnikov, pelm::MultivariateKDE, pelm::BootstrapNoise, pelm::UnivariateCopula,
    pelm::Auto,         pelm::SimplexMixup,    pelm::Laplace,
};

// Fits one partition in isolation, without going through prepare. The partition id is fixed at 3
// so that tests can check it is copied into the record rather than left at zero.
PartitionKDEParams fit(const Eigen::MatrixXd& points, GenerationStrategy strategy,
                       const Eigen::MatrixXd& binary = Eigen::MatrixXd()) {
    Expander e;
    const Eigen::MatrixXd b = binary.size() ? binary : Eigen::MatrixXd(points.rows(), 0);
    return e.fit_partition(points, b, 3, strategy);
}

// Compares with exact equality instead of tolerances, so even a change in summation order between
// two fits shows up as a failure. A NaN in either record also fails, since NaN never equals
// itself.
void expect_same_record(const PartitionKDEParams& a, const PartitionKDEParams& b) {
    EXPECT_EQ(a.partition_id, b.partition_id);
    EXPECT_EQ(a.n_samples, b.n_samples);
    EXPECT_EQ(a.feature_std, b.feature_std);
    EXPECT_EQ(a.laplace_scale, b.laplace_scale);
    EXPECT_EQ(a.laplace_loc, b.laplace_loc);
    EXPECT_EQ(a.kde_cholesky, b.kde_cholesky);
    EXPECT_EQ(a.points, b.points);
    EXPECT_EQ(a.copula_quantiles, b.copula_quantiles);
    EXPECT_EQ(a.copula_probs, b.copula_probs);
    EXPECT_EQ(a.copula_cholesky, b.copula_cholesky);
    EXPECT_EQ(a.binary_dist, b.binary_dist);
    EXPECT_EQ(a.scott_factor, b.scott_factor);
    EXPECT_EQ(a.strategy, b.strategy);
}

TEST(GenerationStrategyNames, ParsesExactNamesOnly) {
    const std::pair<const char*, GenerationStrategy> accepted[] = {
        {"epanechnikov", pelm::Epanechnikov}, {"Epanechnikov", pelm::Epanechnikov},
        {"multivariate_kde", pelm::MultivariateKDE}, {"MultivariateKDE", pelm::MultivariateKDE},
        {"bootstrap", pelm::BootstrapNoise}, {"BootstrapNoise", pelm::BootstrapNoise},
        {"copula", pelm::UnivariateCopula}, {"UnivariateCopula", pelm::UnivariateCopula},
        {"auto", pelm::Auto}, {"Auto", pelm::Auto},
        {"simplex_mixup", pelm::SimplexMixup}, {"SimplexMixup", pelm::SimplexMixup},
        {"laplace", pelm::Laplace}, {"Laplace", pelm::Laplace},
    };
    for (const auto& [name, value] : accepted) EXPECT_EQ(pelm::parse_generation_strategy(name), value) << name;

    // Near misses of accepted names: a changed case, an added underscore, a leading space. They
    // pin down that parsing neither folds case nor trims.
    for (const std::string bad : {"Copula", "bootstrap_noise", "LAPLACE", "", " auto"}) {
        try {
            pelm::parse_generation_strategy(bad);
            // Records the failure without leaving the test, so the remaining names are still
            // tried.
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown generation strategy: " + bad);
        }
    }
}

TEST(ExpanderFit, AutoSelectsFullBandwidthFromMaxOfTwiceColumnsAndFifteen) {
    // The arguments are rows, then columns. Seven columns give max(14, 15) = 15, so 15 rows
    // qualify and 14 do not; ten columns give max(20, 15) = 20, where the column term takes over.
    EXPECT_EQ(Expander::auto_select_strategy(15, 7), pelm::MultivariateKDE);
    EXPECT_EQ(Expander::auto_select_strategy(14, 7), pelm::Epanechnikov);
    EXPECT_EQ(Expander::auto_select_strategy(20, 10), pelm::MultivariateKDE);
    EXPECT_EQ(Expander::auto_select_strategy(19, 10), pelm::Epanechnikov);

    // fit_partition resolves Auto and stores the result, never Auto.
    const Eigen::MatrixXd pts = expander_test::correlated_gaussian(15, 1).leftCols(2);
    // With two columns the limit is max(4, 15) = 15, so all 15 rows select the full bandwidth and
    // dropping one row below selects the per-column kernel.
    const PartitionKDEParams r = fit(pts, pelm::Auto);
    EXPECT_EQ(r.strategy, pelm::MultivariateKDE);
    EXPECT_EQ(r.kde_cholesky.rows(), 2);
    EXPECT_EQ(fit(pts.topRows(14), pelm::Auto).strategy, pelm::Epanechnikov);
}

TEST(ExpanderFit, OnePointPartitionHasUnitBandwidthAndNoFactors) {
    Eigen::MatrixXd pt(1, 3);
    pt << 1.5, -2.0, 7.0;
    for (GenerationStrategy s : kAllStrategies) {
        const PartitionKDEParams r = fit(pt, s);
        EXPECT_EQ(r.partition_id, 3);
        EXPECT_EQ(r.n_samples, 1);
        EXPECT_EQ(r.scott_factor, 1.0);
        ASSERT_EQ(r.feature_std.size(), 3u);
        // A single point has zero variance, so only the 1e-8 added under the root remains:
        // sqrt(1e-8) = 1e-4. The spread is therefore never zero.
        for (double f : r.feature_std) EXPECT_DOUBLE_EQ(f, 1e-4);
        EXPECT_EQ(r.points, pt);
        EXPECT_EQ(r.kde_cholesky.size(), 0);
        EXPECT_TRUE(r.copula_quantiles.empty());
        EXPECT_EQ(r.copula_cholesky.size(), 0);
        // A requested strategy is kept even when its factor or tables could not be built, so code
        // that draws from a record has to check those fields and not trust the strategy alone.
        // Auto becomes Epanechnikov because 1 is below the limit of 15.
        EXPECT_EQ(r.strategy, s == pelm::Auto ? pelm::Epanechnikov : s);
    }
}

TEST(ExpanderFit, FeatureStdAndScottFactor) {
    Eigen::MatrixXd pts(4, 2);
    pts << 1, 10,  //
        2, 10,     //
        3, 10,     //
        6, 10;
    const PartitionKDEParams r = fit(pts, pelm::Epanechnikov);
    // The exponent is -1 / (columns + 4). Four rows and two columns give 4^(-1/6), about 0.794.
    EXPECT_DOUBLE_EQ(r.scott_factor, std::pow(4.0, -1.0 / 6.0));
    // Column 0: mean 3, population variance (4 + 1 + 0 + 9) / 4 = 3.5.
    EXPECT_DOUBLE_EQ(r.feature_std[0], std::sqrt(3.5 + 1e-8));
    EXPECT_DOUBLE_EQ(r.feature_std[1], 1e-4);
    // Only the strategy's own fields are filled.
    EXPECT_TRUE(r.laplace_scale.empty());
    EXPECT_EQ(r.kde_cholesky.size(), 0);
    EXPECT_TRUE(r.copula_quantiles.empty());
}

// The location is the column mean, (10 + 1 + 3 + 2) / 4 = 4, while the spread is measured around
// the median. The first column keeps the two apart: deviations from the mean would sort to 1 2 3 6
// and give 3 instead of 2.
TEST(ExpanderFit, LaplaceUsesUpperMedianAndFlooredMad) {
    Eigen::MatrixXd pts(4, 2);
    pts << 10, 5,  //
        1, 5,      //
        3, 5,      //
        2, 5;
    const PartitionKDEParams r = fit(pts, pelm::Laplace);
    // Column 0 sorted 1 2 3 10: upper median 3, deviations 0 1 2 7 -> MAD 2.
    EXPECT_DOUBLE_EQ(r.laplace_loc(0), 4.0);
    EXPECT_DOUBLE_EQ(r.laplace_scale[0], 1.4826 * 2.0);
    EXPECT_DOUBLE_EQ(r.laplace_loc(1), 5.0);
    // A constant column has zero deviations throughout, and the floor keeps its scale positive.
    EXPECT_EQ(r.laplace_scale[1], 1e-8);
}

TEST(ExpanderFit, MultivariateKdeFactorsScaledCovariance) {
    const Eigen::MatrixXd pts = expander_test::correlated_gaussian(200, 2);
    const PartitionKDEParams r = fit(pts, pelm::MultivariateKDE);
    const double h = r.scott_factor;
    EXPECT_DOUBLE_EQ(h, std::pow(200.0, -1.0 / 7.0));

    const Eigen::MatrixXd centred = pts.rowwise() - pts.colwise().mean();
    // The covariance divides by n - 1 = 199, unlike feature_std, which uses the population
    // variance. Multiplying by h squared here means the stored factor already contains the
    // bandwidth, so drawing must not scale it again.
    const Eigen::MatrixXd expected = h * h * (centred.transpose() * centred) / 199.0;
    const Eigen::MatrixXd& L = r.kde_cholesky;
    ASSERT_EQ(L.rows(), 3);
    // A tolerance of zero demands exact zeros above the diagonal, not merely small values.
    EXPECT_TRUE(L.isLowerTriangular(0.0));
    EXPECT_LT((L * L.transpose() - expected).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ExpanderFit, CollinearPointsStillGetAFactor) {
    Eigen::MatrixXd pts(6, 3);
    // All points lie on one line with direction (1, 2, -0.5), so the covariance has rank one and
    // an ordinary Cholesky factorisation cannot be relied on to succeed.
    for (int i = 0; i < 6; ++i) pts.row(i) << i, 2.0 * i - 1.0, -0.5 * i;
    const PartitionKDEParams r = fit(pts, pelm::MultivariateKDE);
    const Eigen::MatrixXd& L = r.kde_cholesky;
    ASSERT_EQ(L.rows(), 3);
    EXPECT_TRUE(L.allFinite());
    EXPECT_TRUE(L.isLowerTriangular(0.0));
    // The two flat directions are lifted to the 1e-6 floor; the spread along
    // the line survives.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(L * L.transpose());
    // The solver returns eigenvalues in increasing order, so the two floored directions come first
    // and the line comes last.
    EXPECT_NEAR(eig.eigenvalues()(0), 1e-6, 1e-12);
    EXPECT_NEAR(eig.eigenvalues()(1), 1e-6, 1e-12);
    const double h = r.scott_factor;
    // The values 0 to 5 have squared deviations summing to 17.5, and 17.5 / 5 = 3.5. With h =
    // 6^(-1/7) the product is about 11.0. The 1e-9 tolerance below also shows that the floor
    // replaces small eigenvalues and is not added to all of them, which would shift this one by
    // 1e-6.
    const double along_line = h * h * 3.5 * (1.0 + 4.0 + 0.25);  // h^2 * var(i) * |direction|^2
    EXPECT_NEAR(eig.eigenvalues()(2), along_line, 1e-9);
}

TEST(ExpanderFit, CopulaTablesInterpolateFromMinimumToMaximum) {
    Eigen::MatrixXd pts(3, 1);
    // Deliberately unsorted, so the table is right only if the column is sorted first.
    pts << 3, 1, 2;
    const PartitionKDEParams r = fit(pts, pelm::UnivariateCopula);
    ASSERT_EQ(r.copula_quantiles.size(), 1u);
    const std::vector<double>& q = r.copula_quantiles[0];
    const std::vector<double>& p = r.copula_probs[0];
    ASSERT_EQ(q.size(), 2000u);
    ASSERT_EQ(p.size(), 2000u);
    EXPECT_EQ(q.front(), 1.0);
    EXPECT_EQ(q.back(), 3.0);
    // The sorted values 1 2 3 are evenly spaced, which makes the whole table one straight line:
    // entry 37 is 1 + 74 / 1999, about 1.037. A stride of 37 ends on entry 1998, and the last
    // entry is checked above.
    for (int t = 0; t < 2000; t += 37) {
        EXPECT_NEAR(q[t], 1.0 + 2.0 * t / 1999.0, 1e-12) << t;
        EXPECT_DOUBLE_EQ(p[t], t / 1999.0);
    }
    EXPECT_EQ(r.copula_cholesky, Eigen::MatrixXd::Identity(1, 1));

    // Two points are too few for a copula.
    const PartitionKDEParams two = fit(pts.topRows(2), pelm::UnivariateCopula);
    EXPECT_TRUE(two.copula_quantiles.empty());
    EXPECT_EQ(two.copula_cholesky.size(), 0);
}

TEST(ExpanderFit, WinitzkiNormalScores) {
    EXPECT_EQ(pelm::winitzki_normal_score(0.5), 0.0);
    // Winitzki's approximation stays within 1e-3 of the exact quantile here.
    EXPECT_NEAR(pelm::winitzki_normal_score(0.6), 0.2533471031357997, 1e-3);
    EXPECT_NEAR(pelm::winitzki_normal_score(0.975), 1.959963984540054, 1e-3);
    EXPECT_NEAR(pelm::winitzki_normal_score(0.1), -1.2815515655446004, 2e-3);
    // The score is odd around 0.5. The comparison allows a few units in the last place because 0.3
    // and 1 - 0.7 differ in floating point.
    EXPECT_DOUBLE_EQ(pelm::winitzki_normal_score(0.3), -pelm::winitzki_normal_score(0.7));
    // Clamped to [1e-12, 0.999999999999].
    EXPECT_NEAR(pelm::winitzki_normal_score(0.0), -7.04077624132566, 1e-9);
    EXPECT_NEAR(pelm::winitzki_normal_score(1.0), 7.04077624132566, 1e-9);
    // Probabilities outside the range give the same finite score as the nearest bound, never an
    // infinity or NaN.
    EXPECT_EQ(pelm::winitzki_normal_score(-3.0), pelm::winitzki_normal_score(0.0));
}

TEST(ExpanderFit, CopulaCorrelationFollowsRanks) {
    // Column 1 is a monotone transform of column 0 (identical ranks), column 2
    // reverses them: the scores correlate +1 and -1 up to the 1e-8 guard.
    const int n = 50;
    Eigen::MatrixXd pts(n, 3);
    for (int i = 0; i < n; ++i) {
        const double x = std::sin(1.3 * i) * 4.0;
        // The transforms are strongly nonlinear, so correlating the raw values would miss 1 and -1
        // by far more than 1e-7. Only scores built from ranks can pass.
        pts.row(i) << x, std::exp(x), -x * x * x;
    }
    const Eigen::MatrixXd R = pelm::normal_score_correlation(pts);
    EXPECT_EQ(R.diagonal(), Eigen::Vector3d::Ones());
    EXPECT_NEAR(R(0, 1), 1.0, 1e-7);
    EXPECT_NEAR(R(0, 2), -1.0, 1e-7);
    EXPECT_NEAR(R(1, 2), -1.0, 1e-7);
    EXPECT_EQ(R, R.transpose());

    // Singular correlation: the floored factor still exists and reproduces R.
    const PartitionKDEParams r = fit(pts, pelm::UnivariateCopula);
    const Eigen::MatrixXd& L = r.copula_cholesky;
    ASSERT_EQ(L.rows(), 3);
    EXPECT_TRUE(L.allFinite());
    EXPECT_TRUE(L.isLowerTriangular(0.0));
    // The correlation has rank one, and lifting its vanishing eigenvalues changes the product
    // slightly. This tolerance is therefore much looser than the one for the well-conditioned
    // covariance.
    EXPECT_LT((L * L.transpose() - R).cwiseAbs().maxCoeff(), 1e-5);
}

TEST(ExpanderFit, BinaryDistributionsRoundHalfAwayFromZero) {
    Eigen::MatrixXd pts = Eigen::MatrixXd::Zero(4, 1);
    Eigen::MatrixXd bin(4, 2);
    // The halves in the second column separate the rounding rules: floor(x + 0.5) and rounding
    // half to even would both send -0.5 to 0, not -1.
    bin << 0, 1.5,  //
        1, -0.5,    //
        1, 2.4,     //
        1, -0.4;
    for (GenerationStrategy s : kAllStrategies) {
        const PartitionKDEParams r = fit(pts, s, bin);
        ASSERT_EQ(r.binary_dist.size(), 2u);
        // Pairs are ordered by value, not by first appearance, and hold count / rows. Quarters are
        // exact in binary, so equality is sound here.
        EXPECT_EQ(r.binary_dist[0], (pelm::BinaryDistribution{{0, 0.25}, {1, 0.75}}));
        // 1.5 -> 2, -0.5 -> -1, 2.4 -> 2, -0.4 -> 0.
        EXPECT_EQ(r.binary_dist[1], (pelm::BinaryDistribution{{-1, 0.25}, {0, 0.25}, {2, 0.5}}));
    }
}

TEST(ExpanderPrepare, GathersPartitionsAndKeepsEmptyOnesAsPlaceholders) {
    Eigen::MatrixXd X(5, 4);
    X << 0, 1, 2, 3,  //
        10, 0, 12, 13,  //
        20, 1, 22, 23,  //
        30, 0, 32, 33,  //
        40, 1, 42, 43;
    Eigen::VectorXi ids(5);
    ids << 2, 0, 2, 0, 2;
    Expander e;
    // The continuous list is out of order on purpose, and column 3 is in neither list. Records
    // follow the order of the list, not that of the matrix.
    e.prepare(X, ids, {2, 0}, {1}, pelm::Epanechnikov, "auto", 1);
    EXPECT_TRUE(e.fitted);
    EXPECT_EQ(e.n_features, 4);
    EXPECT_EQ(e.n_continuous, 2);
    EXPECT_EQ(e.continuous_features, (std::vector<std::int32_t>{2, 0}));
    EXPECT_EQ(e.binary_features, (std::vector<std::int32_t>{1}));
    // Records are indexed by partition id, so the largest id, 2, requires three of them although
    // only two ids occur.
    ASSERT_EQ(e.params.size(), 3u);

    Eigen::MatrixXd p0(2, 2), p2(3, 2);
    // Rows 1 and 3 carry id 0. Each contributes column 2 and then column 0, in the original row
    // order.
    p0 << 12, 10,  //
        32, 30;
    p2 << 2, 0,  //
        22, 20,  //
        42, 40;
    EXPECT_EQ(e.params[0].points, p0);
    EXPECT_EQ(e.params[2].points, p2);
    EXPECT_EQ(e.params[0].binary_dist[0], (pelm::BinaryDistribution{{0, 1.0}}));
    EXPECT_EQ(e.params[2].binary_dist[0], (pelm::BinaryDistribution{{1, 1.0}}));
    EXPECT_EQ(e.params[0].partition_id, 0);
    EXPECT_EQ(e.params[2].partition_id, 2);

    const PartitionKDEParams& empty = e.params[1];
    EXPECT_EQ(empty.partition_id, 1);
    EXPECT_EQ(empty.n_samples, 0);
    EXPECT_EQ(empty.points.size(), 0);
    EXPECT_TRUE(empty.feature_std.empty());
}

TEST(ExpanderPrepare, PartitionThatLostItsRowsIsReset) {
    const Eigen::MatrixXd X = expander_test::correlated_gaussian(30, 3);
    Eigen::VectorXi ids(30);
    for (int i = 0; i < 30; ++i) ids(i) = i % 3;
    Expander e;
    e.prepare(X, ids, {0, 1, 2}, {}, pelm::MultivariateKDE, "auto", 1);
    ASSERT_EQ(e.params[1].n_samples, 10);

    // Partition 1 empties and the column list shrinks: its old record would
    // describe three columns of points that no longer exist.
    for (int i = 0; i < 30; ++i)
        if (ids(i) == 1) ids(i) = 0;
    // Reuses the same Expander, because stale state can only show on a second prepare. Partition 0
    // now holds its own 10 rows plus the 10 that were moved.
    e.prepare(X.leftCols(2), ids, {0, 1}, {}, pelm::MultivariateKDE, "auto", 1);
    ASSERT_EQ(e.params.size(), 3u);
    EXPECT_EQ(e.params[1].partition_id, 1);
    EXPECT_EQ(e.params[1].n_samples, 0);
    EXPECT_EQ(e.params[1].points.size(), 0);
    EXPECT_EQ(e.params[0].n_samples, 20);

    // A shorter partition list drops the surplus records.
    ids.setZero();
    e.prepare(X, ids, {0, 1, 2}, {}, pelm::Epanechnikov, "auto", 1);
    EXPECT_EQ(e.params.size(), 1u);
}

TEST(ExpanderPrepare, RecordsDoNotDependOnThreadCount) {
    const Eigen::MatrixXd X = expander_test::correlated_gaussian(400, 4);
    Eigen::MatrixXd Xb = X;
    // The product is divisible by 3 exactly when i is, so about a third of the rows are 1 and both
    // values occur in the large partitions.
    for (int i = 0; i < 400; ++i) Xb(i, 1) = (i * 7) % 3 == 0 ? 1.0 : 0.0;
    Eigen::VectorXi ids(400);
    // Since 13 and 9 share no factor, the labels cycle through all nine partitions and
    // neighbouring rows land in different ones. Row 5 belonged to partition 2 (65 mod 9) before
    // the next line moves it, leaving that partition 43 rows.
    for (int i = 0; i < 400; ++i) ids(i) = (i * 13) % 9;  // partitions of 44 or 45 rows
    ids(5) = 9;                                           // plus a one-row partition
    // Four requested threads run on as many of the engine's threads as it has.
    for (int engine_threads : {1, 2, 4}) {
        pelm::set_num_threads(engine_threads);
        for (GenerationStrategy s : kAllStrategies) {
            // New objects for each strategy, so no record from an earlier fit can hide a
            // difference.
            Expander one, four;
            one.prepare(Xb, ids, {0, 2}, {1}, s, "auto", 1);
            four.prepare(Xb, ids, {0, 2}, {1}, s, "auto", 4);
            ASSERT_EQ(one.params.size(), 10u);
            ASSERT_EQ(four.params.size(), 10u);
            for (std::size_t p = 0; p < 10; ++p) expect_same_record(one.params[p], four.params[p]);
        }
    }
    // The engine's thread setting outlives the loop, so it is reset to keep later tests from
    // inheriting four threads.
    pelm::set_num_threads(0);
}

TEST(ExpanderPrepare, RejectsInputsThatWouldIndexOutOfRange) {
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(4, 2);
    Eigen::VectorXi ids(4);
    ids << 0, 1, 0, 1;
    Expander e;
    EXPECT_THROW(e.prepare(X, ids.head(3), {0, 1}, {}, pelm::Epanechnikov, "auto", 1), std::invalid_argument);
    EXPECT_THROW(e.prepare(X, ids, {0, 2}, {}, pelm::Epanechnikov, "auto", 1), std::invalid_argument);
    EXPECT_THROW(e.prepare(X, ids, {0}, {-1}, pelm::Epanechnikov, "auto", 1), std::invalid_argument);
    Eigen::VectorXi negative = ids;
    negative(2) = -1;
    // Four threads are requested here, so the bad label must still surface as an exception in the
    // calling thread.
    EXPECT_THROW(e.prepare(X, negative, {0, 1}, {}, pelm::Epanechnikov, "auto", 4), std::invalid_argument);
    // None of the rejected calls may leave the object marked as ready for generation.
    EXPECT_FALSE(e.fitted);
    // The binary block has three rows against four points. Its values are left unset because the
    // row count alone must cause the rejection.
    EXPECT_THROW(e.fit_partition(X, Eigen::MatrixXd(3, 1), 0, pelm::Epanechnikov), std::invalid_argument);
}

}  // namespace
