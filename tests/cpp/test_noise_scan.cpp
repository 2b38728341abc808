// The noise estimate's bounded scan against the one-product form it replaces:
// every distance entry and every probe's neighbour mean must come out bit for
// bit the same, on every thread count and with every screening kernel this
// machine offers.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ostrel/distance_filter.h"
#include "ostrel/noise_estimate.h"
#include "ostrel/noise_estimate_detail.h"
#include "pelm/parallel.h"

namespace {

using ostrel::detail::entry_distance;
using ostrel::detail::entrywise_distances_apply;
using ostrel::detail::neighbour_means_by_product;
using ostrel::detail::neighbour_means_by_scan;
using ostrel::detail::noise_probe_rows;

Eigen::MatrixXd uniform_matrix(Eigen::Index n, Eigen::Index d, unsigned seed, double scale = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-scale, scale);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = u(rng);
    return X;
}

// Coordinates on a coarse grid with many repeated rows: most probes have far
// more than k_e + 1 rows at exactly equal distances, so which of them are
// summed, and in which order, depends on the heap's history.
Eigen::MatrixXd grid_with_duplicates(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(-1, 1);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) X(i, j) = 0.5 * level(rng);
    for (Eigen::Index i = 7; i < n; i += 5) X.row(i) = X.row(i / 3);
    return X;
}

Eigen::VectorXd normal_targets(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = normal(rng);
    return y;
}

struct RestoreThreads {
    ~RestoreThreads() {
        pelm::set_num_threads(0);
        ostrel::detail::use_screen_instruction_set("best");
    }
};

// Every kernel set this processor can run.
std::vector<std::string> screen_sets() {
    std::vector<std::string> sets;
    for (const char* name : {"portable", "sse2", "avx2", "avx512"}) {
        if (ostrel::detail::use_screen_instruction_set(name)) sets.push_back(name);
    }
    ostrel::detail::use_screen_instruction_set("best");
    return sets;
}

TEST(NoiseScan, EveryDistanceEntryMatchesTheProduct) {
    // Row counts of every residue mod 4 (the product sums the two rows after
    // the last multiple of four in another order), depths below, at and above
    // the product's groups of eight coordinates, one column only, duplicate
    // rows and a constant column.
    struct Shape {
        Eigen::Index n, d;
    };
    std::size_t split_differs = 0;
    for (const Shape s : {Shape{500, 20}, Shape{501, 20}, Shape{502, 20}, Shape{503, 20}, Shape{503, 8},
                          Shape{502, 9}, Shape{506, 17}, Shape{777, 1}, Shape{514, 3}, Shape{1030, 33},
                          Shape{4099, 20}}) {
        Eigen::MatrixXd X = uniform_matrix(s.n, s.d, static_cast<unsigned>(s.n * 31 + s.d), 3.0);
        X.row(s.n - 1) = X.row(0);
        if (s.d > 2) X.col(1).setConstant(0.25);
        ASSERT_TRUE(entrywise_distances_apply(s.n, s.d, 500)) << s.n << "x" << s.d;
        const std::vector<int> probes = noise_probe_rows(s.n, 3);
        std::vector<double> scratch;
        ostrel::detail::probe_distance_product(X, probes, scratch);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const Eigen::RowVectorXd probe = X.row(probes[i]);
            double norm = 0.0;  // summed in coordinate order, as the product's norms are
            for (Eigen::Index k = 0; k < s.d; ++k) norm += probe(k) * probe(k);
            for (Eigen::Index j = 0; j < s.n; ++j) {
                const double product = scratch[i * static_cast<std::size_t>(s.n) + static_cast<std::size_t>(j)];
                if (entry_distance(X, probe.data(), norm, j) != product) ++mismatches;
                if (s.n % 4 >= 2 && j >= s.n - s.n % 4 && j < s.n - s.n % 4 + 2) {
                    // A plain running sum is not what the product computes here.
                    double plain = 0.0, xn = 0.0;
                    for (Eigen::Index k = 0; k < s.d; ++k) {
                        plain += probe(k) * X(j, k);
                        xn += X(j, k) * X(j, k);
                    }
                    const double d2 = (plain * -2.0 + norm) + xn;
                    if ((d2 < 0.0 ? 0.0 : d2) != product) ++split_differs;
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << s.n << "x" << s.d;
    }
    // The special summation order of those rows is really needed.
    EXPECT_GT(split_differs, 0u);
}

TEST(NoiseScan, InputsTheScanCannotTakeFallBackToTheProduct) {
    EXPECT_FALSE(entrywise_distances_apply(499, 3, 499));  // fewer than 500 rows
    EXPECT_TRUE(entrywise_distances_apply(600, 3, 500));
    // Coordinates beyond the screen's single-precision bound, or not finite:
    // the scan refuses, the estimate still comes out of the product.
    Eigen::MatrixXd X = uniform_matrix(600, 3, 2);
    const Eigen::VectorXd y = normal_targets(600, 3);
    const std::vector<int> probes = noise_probe_rows(600, 4);
    for (double bad : {1e16, -std::numeric_limits<double>::infinity(), std::nan("")}) {
        for (Eigen::Index row : {Eigen::Index{1}, Eigen::Index{599}}) {  // a heap-filling row, a scanned row
            Eigen::MatrixXd B = X;
            B(row, 1) = bad;
            Eigen::VectorXd local;
            EXPECT_FALSE(neighbour_means_by_scan(B, y, probes, 10, local)) << bad << " at " << row;
        }
    }
    Eigen::MatrixXd B = X;
    B(300, 2) = 1e16;
    std::vector<double> scratch;
    const Eigen::VectorXd local = neighbour_means_by_product(B, y, probes, 10, scratch);
    const double v_y = (y.array() - y.mean()).square().mean();
    const double r = ((local.array() - local.mean()).square().mean() / v_y - 0.15) / 0.45;
    EXPECT_NEAR(ostrel::estimate_noise_modulation(B, y, 10, 4), std::clamp(r, 0.0, 1.0), 1e-12);
}

TEST(NoiseScan, NeighbourMeansMatchTheProductOnEveryThreadCountAndKernel) {
    RestoreThreads restore;
    struct Case {
        const char* name;
        Eigen::MatrixXd X;
        std::int64_t k_e;
    };
    std::vector<Case> cases;
    cases.push_back({"uniform", uniform_matrix(3001, 5, 11), 10});
    cases.push_back({"grid with duplicates", grid_with_duplicates(2502, 4, 12), 10});
    cases.push_back({"grid, one neighbour", grid_with_duplicates(1203, 3, 13), 1});
    cases.push_back({"grid, wide heap", grid_with_duplicates(4000, 2, 14), 40});
    cases.push_back({"one column", grid_with_duplicates(902, 1, 15), 10});
    cases.push_back({"wide rows", uniform_matrix(1500, 70, 16, 2.0), 10});
    for (const std::string& set : screen_sets()) {
        ASSERT_TRUE(ostrel::detail::use_screen_instruction_set(set.c_str()));
        for (const Case& c : cases) {
            const Eigen::Index n = c.X.rows();
            ASSERT_TRUE(entrywise_distances_apply(n, c.X.cols(), 500)) << c.name;
            const Eigen::VectorXd y = normal_targets(n, 7);
            const std::vector<int> probes = noise_probe_rows(n, 21);
            std::vector<double> scratch;
            const Eigen::VectorXd expected = neighbour_means_by_product(c.X, y, probes, c.k_e, scratch);
            for (int threads : {1, 2, 4}) {
                pelm::set_num_threads(threads);
                Eigen::VectorXd got;
                ASSERT_TRUE(neighbour_means_by_scan(c.X, y, probes, c.k_e, got));
                ASSERT_EQ(got.size(), expected.size());
                int differing = 0;
                for (Eigen::Index i = 0; i < got.size(); ++i) differing += got(i) != expected(i) ? 1 : 0;
                EXPECT_EQ(differing, 0) << c.name << ", " << set << ", " << threads << " threads";
            }
        }
    }
}

TEST(NoiseScan, WholeEstimateNeedsNoDistanceMatrix) {
    RestoreThreads restore;
    const Eigen::MatrixXd X = grid_with_duplicates(5000, 6, 31);
    Eigen::VectorXd y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) y(i) = X(i, 0) * X(i, 1) + 0.3 * std::sin(7.0 * i);
    // The one-product form of the whole estimate.
    const std::vector<int> probes = noise_probe_rows(X.rows(), 9);
    std::vector<double> product_scratch;
    const Eigen::VectorXd local = neighbour_means_by_product(X, y, probes, 10, product_scratch);
    const double v_y = (y.array() - y.mean()).square().mean();
    const double v_s = (local.array() - local.mean()).square().mean();
    const double r = (v_s / v_y - 0.15) / 0.45;
    ASSERT_GT(r, 0.0);
    ASSERT_LT(r, 1.0);
    for (int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        std::vector<double> scratch;
        const double got = ostrel::estimate_noise_modulation(X, y, 10, 9, scratch);
        EXPECT_NEAR(got, r, 1e-12) << threads;
        EXPECT_EQ(got, ostrel::estimate_noise_modulation(X, y, 10, 9)) << threads;
        EXPECT_TRUE(scratch.empty()) << threads;  // no 500 x n matrix was built
    }
}

}  // namespace
