#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "ostrel/noise_estimate.h"

namespace {

Eigen::MatrixXd uniform_matrix(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = u(rng);
    return X;
}

Eigen::VectorXd noise(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v(i) = normal(rng);
    return v;
}

Eigen::VectorXd smooth(const Eigen::MatrixXd& X) {
    Eigen::VectorXd y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) y(i) = std::sin(3.0 * X(i, 0)) + X(i, 1);
    return y;
}

double population_variance(const Eigen::VectorXd& v) {
    return (v.array() - v.mean()).square().mean();
}

// Brute force over the given probe rows: direct distances, a full sort, the
// k_e nearest other rows, then the same linear map.
double reference_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k_e,
                            const std::vector<int>& probes) {
    const Eigen::Index n = X.rows();
    Eigen::VectorXd local(static_cast<Eigen::Index>(probes.size()));
    for (std::size_t p = 0; p < probes.size(); ++p) {
        const int i = probes[p];
        std::vector<int> others;
        for (int j = 0; j < n; ++j)
            if (j != i) others.push_back(j);
        std::sort(others.begin(), others.end(), [&](int a, int b) {
            return (X.row(a) - X.row(i)).squaredNorm() < (X.row(b) - X.row(i)).squaredNorm();
        });
        double sum = 0.0;
        for (int t = 0; t < k_e; ++t) sum += y(others[t]);
        local(static_cast<Eigen::Index>(p)) = sum / k_e;
    }
    const double r = (population_variance(local) / population_variance(y) - 0.15) / 0.45;
    return std::clamp(r, 0.0, 1.0);
}

// Every row as a probe, in order (n < 500).
double reference_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k_e) {
    std::vector<int> all(static_cast<std::size_t>(X.rows()));
    std::iota(all.begin(), all.end(), 0);
    return reference_modulation(X, y, k_e, all);
}

TEST(NoiseModulation, DegenerateInputs) {
    const Eigen::MatrixXd X = uniform_matrix(50, 3, 1);
    // Constant targets (and a single row) count as pure noise.
    EXPECT_EQ(ostrel::estimate_noise_modulation(X, Eigen::VectorXd::Constant(50, 4.2), 10, 0), 0.0);
    EXPECT_EQ(ostrel::estimate_noise_modulation(X.topRows(1), Eigen::VectorXd::Ones(1), 10, 0), 0.0);
    // Two rows: each local average is the other target, so v_s = v_y.
    Eigen::VectorXd y2(2);
    y2 << 1.0, 5.0;
    EXPECT_EQ(ostrel::estimate_noise_modulation(X.topRows(2), y2, 10, 0), 1.0);
    // No neighbours requested: nothing to measure, full modulation.
    for (int k : {0, -3}) EXPECT_EQ(ostrel::estimate_noise_modulation(X, noise(50, 2), k, 0), 1.0);
}

TEST(NoiseModulation, SmoothSignalIsHighAndPureNoiseIsLow) {
    const Eigen::MatrixXd X = uniform_matrix(2000, 2, 3);
    const double clean = ostrel::estimate_noise_modulation(X, smooth(X), 10, 7);
    const double noisy = ostrel::estimate_noise_modulation(X, noise(2000, 4), 10, 7);
    EXPECT_GT(clean, 0.95);
    EXPECT_LT(noisy, 0.05);
}

TEST(NoiseModulation, NeighbourCountFollowsRowCount) {
    // Signal plus noise puts the ratio inside the linear part of the map, so
    // the neighbour count shows in the result.
    struct Case {
        Eigen::Index n;
        int k;
        int k_e;
    };
    for (const Case c : {Case{119, 10, 3}, Case{120, 10, 4}, Case{300, 10, 10}, Case{300, 7, 7},
                         Case{40, 2, 2}}) {
        const Eigen::MatrixXd X = uniform_matrix(c.n, 2, 10 + static_cast<unsigned>(c.n));
        const Eigen::VectorXd y = smooth(X) + 2.0 * noise(c.n, 20 + static_cast<unsigned>(c.n));
        const double got = ostrel::estimate_noise_modulation(X, y, c.k, 0);
        const double expected = reference_modulation(X, y, c.k_e);
        ASSERT_GT(expected, 0.0) << "n=" << c.n;
        ASSERT_LT(expected, 1.0) << "n=" << c.n;
        EXPECT_NEAR(got, expected, 1e-12) << "n=" << c.n;
        EXPECT_GT(std::abs(got - reference_modulation(X, y, c.k_e + 1)), 1e-6) << "n=" << c.n;
    }
}

TEST(NoiseModulation, LargeInputsProbeASeededSubsample) {
    const Eigen::Index n = 3000;
    const Eigen::MatrixXd X = uniform_matrix(n, 3, 30);
    const Eigen::VectorXd y = smooth(X) + 0.8 * noise(n, 31);
    const double a = ostrel::estimate_noise_modulation(X, y, 10, 5);
    ASSERT_GT(a, 0.0);
    ASSERT_LT(a, 1.0);
    EXPECT_EQ(ostrel::estimate_noise_modulation(X, y, 10, 5), a);

    // The probes are the first 500 rows of a shuffle of all rows by MT19937
    // seeded with the seed; k_e = min(10, 3000 / 30) = 10.
    std::vector<int> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    std::mt19937 rng(5);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(500);
    EXPECT_NEAR(a, reference_modulation(X, y, 10, rows), 1e-12);

    // Another seed probes other rows.
    EXPECT_NE(ostrel::estimate_noise_modulation(X, y, 10, 6), a);
}

TEST(NoiseModulation, ProbesOnlyUnshuffledBelowFiveHundredRows) {
    // Below 500 rows every row is probed in order, so the seed is irrelevant.
    const Eigen::MatrixXd X = uniform_matrix(499, 2, 40);
    const Eigen::VectorXd y = smooth(X) + 0.7 * noise(499, 41);
    const double a = ostrel::estimate_noise_modulation(X, y, 10, 1);
    EXPECT_EQ(ostrel::estimate_noise_modulation(X, y, 10, 999), a);
    EXPECT_NEAR(a, reference_modulation(X, y, 10), 1e-12);
}

TEST(NoiseModulation, RejectsTargetsOfWrongLength) {
    EXPECT_THROW(ostrel::estimate_noise_modulation(uniform_matrix(10, 2, 1), noise(9, 1), 3, 0),
                 std::invalid_argument);
}

}  // namespace

namespace {

TEST(NoiseModulation, ReusedScratchGivesTheSameEstimate) {
    // One scratch across calls of different sizes, as in the refits of a fit:
    // leftover distances from a larger call must never leak into a smaller one.
    std::vector<double> scratch;
    for (Eigen::Index n : {2000, 700, 150, 2000}) {
        const Eigen::MatrixXd X = uniform_matrix(n, 4, static_cast<unsigned>(n));
        const Eigen::VectorXd y = smooth(X) + 1.5 * noise(n, 3);
        const double fresh = ostrel::estimate_noise_modulation(X, y, 10, 11);
        ASSERT_GT(fresh, 0.0);
        ASSERT_LT(fresh, 1.0);
        EXPECT_EQ(ostrel::estimate_noise_modulation(X, y, 10, 11, scratch), fresh) << n;
    }
    // Only the small input needed a distance matrix; the larger ones are
    // scanned in bounded chunks without one.
    EXPECT_EQ(scratch.size(), 150u * 150u);
}

}  // namespace

namespace {

TEST(NoiseModulation, KeptProbesGiveTheEstimateOfAnyTargetsOverTheSameRows) {
    // Below 500 rows (one distance product, every row a probe), with few
    // rows (3 neighbours), and from 500 rows (the chunked scan of a shuffled
    // subsample): the probes drawn once estimate new targets exactly as a
    // fresh estimate of the same seed does, and their lists are what they say.
    struct Case {
        Eigen::Index n, d;
    };
    for (const Case c : {Case{300, 3}, Case{90, 2}, Case{2500, 6}}) {
        const Eigen::MatrixXd X = uniform_matrix(c.n, c.d, 11);
        std::vector<double> scratch;
        const ostrel::NoiseProbes probes = ostrel::noise_probes(X, 10, 7, scratch);
        ASSERT_EQ(probes.neighbours.size(), probes.rows.size() * static_cast<std::size_t>(probes.k)) << c.n;
        for (std::size_t p = 0; p < probes.rows.size(); ++p) {
            for (std::int64_t t = 0; t < probes.k; ++t) {
                EXPECT_NE(probes.neighbours[p * static_cast<std::size_t>(probes.k) + static_cast<std::size_t>(t)],
                          probes.rows[p]) << "a probe is not its own neighbour";
            }
        }
        const Eigen::VectorXd mixed = smooth(X) + 0.7 * noise(c.n, 4);
        for (const Eigen::VectorXd& y : {smooth(X), noise(c.n, 3), mixed}) {
            EXPECT_EQ(ostrel::noise_modulation_from_probes(probes, y), ostrel::estimate_noise_modulation(X, y, 10, 7))
                << c.n << " rows";
        }
    }
    std::vector<double> scratch;
    const ostrel::NoiseProbes probes = ostrel::noise_probes(uniform_matrix(50, 2, 1), 10, 7, scratch);
    EXPECT_THROW(ostrel::noise_modulation_from_probes(probes, Eigen::VectorXd::Zero(49)), std::invalid_argument);
}

}  // namespace
