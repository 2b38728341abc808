// The shuffle generator, squared distances and the population mean/spread.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <numeric>
#include <vector>

#include "pelm/lcg64.h"
#include "pelm/sq_distances.h"
#include "pelm/stats.h"

namespace {

TEST(Lcg64, StepIsTheFixedAffineMap) {
    pelm::Lcg64 rng(1);
    // With seed 1 the sum is 7806831264735756412, which fits in 64 bits, so this case does not
    // exercise wraparound.
    const std::uint64_t expected_state = 1ULL * 6364136223846793005ULL + 1442695040888963407ULL;
    // The state advances first and the result is the top 31 bits of the new state, so the draw
    // must come before the state check.
    EXPECT_EQ(rng.next(), expected_state >> 33);
    EXPECT_EQ(rng.state, expected_state);
}

TEST(Lcg64, SignExtendsNegativeSeeds) {
    // Zero-extending a 32-bit -1 would give 0x00000000ffffffff instead.
    EXPECT_EQ(pelm::sign_extend(-1), 0xffffffffffffffffULL);
    EXPECT_EQ(pelm::sign_extend(42), 42ULL);
}

TEST(Lcg64, ShuffleIsAPermutationAndReproducible) {
    std::vector<int> a(50), b(50);
    std::iota(a.begin(), a.end(), 0);
    std::iota(b.begin(), b.end(), 0);
    pelm::Lcg64 ra(123), rb(123);
    // 49 steps are enough for 50 elements, since the last position could only swap with itself.
    pelm::lcg_shuffle_steps(a, ra, 0, a.size() - 1);
    pelm::lcg_shuffle_steps(b, rb, 0, b.size() - 1);
    EXPECT_EQ(a, b);
    std::vector<int> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);
    std::vector<int> identity(50);
    std::iota(identity.begin(), identity.end(), 0);
    // This holds for seed 123; a shuffle may in principle return the identity.
    EXPECT_NE(a, identity);
}

TEST(Lcg64, ShuffleStepSwapsWithDrawModRemaining) {
    std::vector<int> v = {0, 1, 2, 3, 4};
    pelm::Lcg64 rng(9), replay(9);
    pelm::lcg_shuffle_steps(v, rng, 0, 1);
    // A second generator with the same seed reproduces the draw: 393447563 % 5 = 3, so the
    // expected order is 3, 1, 2, 0, 4.
    const std::size_t j = static_cast<std::size_t>(replay.next() % 5);
    std::vector<int> expected = {0, 1, 2, 3, 4};
    std::swap(expected[0], expected[j]);
    EXPECT_EQ(v, expected);
}

TEST(SquaredDistances, MatchDirectComputationAndClampAtZero) {
    Eigen::MatrixXd A(3, 2), B(2, 2);
    A << 0, 0, 1, 2, -3, 4;
    B << 1, 1, 1e8, 1e8 + 1;
    const Eigen::MatrixXd D = pelm::squared_distances(A, B);
    ASSERT_EQ(D.rows(), 3);
    ASSERT_EQ(D.cols(), 2);
    // Only column 0 is compared: distances to the second row of B are near 2e16, where adjacent
    // doubles are 4 apart and a 1e-9 tolerance means nothing.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(D(i, 0), (A.row(i) - B.row(0)).squaredNorm(), 1e-9);
    // Self distances never go negative, even when cancellation rounds below 0.
    Eigen::MatrixXd C(2, 3);
    // Row 0 has a squared norm near 1e14, where doubles are 1/64 apart, so subtracting sums of
    // that size can land below 0.
    C << 0.1, 0.7, 1e7 + 0.3, 1e-3, 3.3, 5.5;
    const Eigen::MatrixXd S = pelm::squared_distances(C, C);
    EXPECT_TRUE((S.array() >= 0.0).all());
    EXPECT_NEAR(S(0, 0), 0.0, 1e-3);
}

TEST(SquaredDistances, RowMajorScratchIsReused) {
    Eigen::MatrixXd A = Eigen::MatrixXd::Random(4, 3), B = Eigen::MatrixXd::Random(5, 3);
    // Starts at 1x1, so the call itself has to resize it to 4x5.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> scratch(1, 1);
    pelm::squared_distances_into(A, B, scratch);
    const Eigen::MatrixXd expected = pelm::squared_distances(A, B);
    EXPECT_TRUE(scratch.isApprox(expected));
    EXPECT_EQ(scratch.rows(), 4);
    EXPECT_EQ(scratch.cols(), 5);
}

TEST(PopulationMeanSpread, DivisorNAndFloor) {
    Eigen::VectorXd v(4);
    v << 1, 2, 3, 4;
    auto ms = pelm::population_mean_spread(v);
    EXPECT_DOUBLE_EQ(ms.mean, 2.5);
    // Squared deviations sum to 5, and 5 / 4 = 1.25; a divisor of n - 1 would give 5 / 3.
    EXPECT_DOUBLE_EQ(ms.spread, std::sqrt(1.25));

    Eigen::VectorXd constant = Eigen::VectorXd::Constant(5, 7.0);
    EXPECT_EQ(pelm::population_mean_spread(constant).spread, 1.0);

    // Values 0 and d have spread d / 2, so the two vectors bracket the cutoff between 5e-9 and
    // 2e-8.
    Eigen::VectorXd tiny(2), small(2);
    tiny << 0.0, 1e-8;    // spread 5e-9: treated as constant
    small << 0.0, 4e-8;   // spread 2e-8: kept
    EXPECT_EQ(pelm::population_mean_spread(tiny).spread, 1.0);
    EXPECT_DOUBLE_EQ(pelm::population_mean_spread(small).spread, 2e-8);
}

}  // namespace
