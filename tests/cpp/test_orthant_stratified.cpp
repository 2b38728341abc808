// Orthant-stratified selection: orthant keys, budget shares and the
// rim-to-centre picks.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <vector>

#include "pelm/orthant_stratified.h"
#include "pelm/pcg64.h"

namespace {

using Ints = std::vector<std::int32_t>;

Eigen::MatrixXd column(const std::vector<double>& values) {
    Eigen::MatrixXd X(static_cast<Eigen::Index>(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i) X(static_cast<Eigen::Index>(i), 0) = values[i];
    return X;
}

// Two mirrored orthants on one column: points 0..m-1 at -v, points m..2m-1 at
// +v (median 0), with the same targets 0..m-1 (times `spread_pos` on the
// positive side).
struct Mirrored {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};
Mirrored mirrored(const std::vector<double>& v, double spread_pos = 1.0) {
    const Eigen::Index m = static_cast<Eigen::Index>(v.size());
    std::vector<double> all;
    for (double x : v) all.push_back(-x);
    for (double x : v) all.push_back(x);
    Eigen::VectorXd y(2 * m);
    for (Eigen::Index i = 0; i < m; ++i) {
        y(i) = static_cast<double>(i);
        y(m + i) = spread_pos * static_cast<double>(i);
    }
    return {column(all), y};
}

TEST(OrthantStratified, DegenerateInputs) {
    EXPECT_TRUE(pelm::orthant_stratified(Eigen::MatrixXd(5, 0), Eigen::VectorXd::Zero(5), 3, 0).empty());
    EXPECT_TRUE(pelm::orthant_stratified(Eigen::MatrixXd(0, 2), Eigen::VectorXd(0), 3, 0).empty());
    const Mirrored data = mirrored({1, 2, 3});
    EXPECT_EQ(pelm::orthant_stratified(data.X, data.y, 0, 0).size(), 1u);
    EXPECT_EQ(pelm::orthant_stratified(data.X, data.y, -4, 0).size(), 1u);
    EXPECT_EQ(pelm::orthant_stratified(data.X, data.y, 100, 0), (Ints{0, 1, 2, 3, 4, 5}));
    EXPECT_THROW(pelm::orthant_stratified(data.X, Eigen::VectorXd::Zero(5), 3, 0), std::invalid_argument);
}

TEST(OrthantStratified, EqualRemaindersFavourEarlierOrthants) {
    // Four quadrants of 5 points with equal weights and B = 6: shares of 1.5
    // each, and the two extra points go to the first two orthants in key order.
    Eigen::MatrixXd X(20, 2);
    Eigen::VectorXd y(20);
    const int sx[4] = {-1, -1, 1, 1}, sy[4] = {-1, 1, -1, 1};
    for (int q = 0; q < 4; ++q)
        for (int r = 0; r < 5; ++r) {
            const int i = 5 * q + r;
            X(i, 0) = sx[q] * (1 + r);
            X(i, 1) = sy[q] * (1 + (r * 2) % 5);
            y(i) = r;
        }
    const Ints chosen = pelm::orthant_stratified(X, y, 6, 0);
    int per_quadrant[4] = {0, 0, 0, 0};
    for (std::int32_t i : chosen) ++per_quadrant[i / 5];
    EXPECT_EQ(per_quadrant[0], 2);
    EXPECT_EQ(per_quadrant[1], 2);
    EXPECT_EQ(per_quadrant[2], 1);
    EXPECT_EQ(per_quadrant[3], 1);
}

TEST(OrthantStratified, PicksRunFromRimToCentre) {
    struct Case {
        std::vector<double> values;
        std::int32_t budget;
        Ints expected;
    };
    // 10 members with allocation 4 take sorted positions 0, 3, 6, 9: by L1
    // distance to the mean 102.3 the order is 512, 256, 1, 2, 4, 8, 16, 32, 64,
    // 128, giving 512, 2, 16, 128. 6 members with allocation 3 take positions
    // 0, 3 (2.5 rounds up) and 5: order 32, 1, 2, 4, 16, 8, giving 32, 4, 8.
    const std::vector<Case> cases = {
        {{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}, 8, {1, 4, 7, 9, 11, 14, 17, 19}},
        {{1, 2, 4, 8, 16, 32}, 6, {2, 3, 5, 8, 9, 11}},
        {{1, 2, 4, 8, 16, 32}, 2, {5, 11}},  // allocation 1: the farthest member
    };
    for (const Case& c : cases) {
        const Mirrored data = mirrored(c.values);
        EXPECT_EQ(pelm::orthant_stratified(data.X, data.y, c.budget, 0), c.expected);
    }
}

TEST(OrthantStratified, TargetSpreadWeightsTheShares) {
    // Same sizes, MAD 3 against 9: B = 8 splits 2 : 6.
    const Mirrored data = mirrored({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3.0);
    const Ints chosen = pelm::orthant_stratified(data.X, data.y, 8, 0);
    const auto negative = std::count_if(chosen.begin(), chosen.end(), [](std::int32_t i) { return i < 10; });
    EXPECT_EQ(negative, 2);
    EXPECT_EQ(chosen.size(), 8u);
}

TEST(OrthantStratified, CoinDecidesPointsOnTheMedian) {
    // Point 3 sits on the median. With its coin at -1 the orthant {-9,-3,-2,0}
    // is the larger one and gives point 0 (farthest from its centroid); at +1
    // the orthant {0,4,5,12} gives point 6. The coin is the first draw: the
    // other points never advance the generator.
    const Eigen::MatrixXd X = column({-9, -3, -2, 0, 4, 5, 12});
    const Eigen::VectorXd y = Eigen::VectorXd::Zero(7);
    int heads = 0, tails = 0;
    for (std::int32_t seed : {-3, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        const bool positive = (pelm::Pcg64::from_int32(seed).next_u64() >> 63) == 1;
        (positive ? heads : tails)++;
        EXPECT_EQ(pelm::orthant_stratified(X, y, 1, seed), Ints{positive ? 6 : 0}) << seed;
    }
    EXPECT_GT(heads, 0);
    EXPECT_GT(tails, 0);
}

TEST(OrthantStratified, ResultIsSortedAndDistinct) {
    pelm::Pcg64 rng(9);
    Eigen::MatrixXd X(300, 3);
    Eigen::VectorXd y(300);
    for (Eigen::Index i = 0; i < 300; ++i) {
        for (Eigen::Index j = 0; j < 3; ++j) X(i, j) = rng.uniform(-1, 1);
        y(i) = rng.uniform();
    }
    for (std::int32_t budget : {1, 17, 150, 299}) {
        const Ints chosen = pelm::orthant_stratified(X, y, budget, 3);
        EXPECT_LE(chosen.size(), static_cast<std::size_t>(budget));
        EXPECT_GE(chosen.size(), static_cast<std::size_t>(budget) * 9 / 10);
        EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
        EXPECT_EQ(std::adjacent_find(chosen.begin(), chosen.end()), chosen.end());
    }
}

}  // namespace
