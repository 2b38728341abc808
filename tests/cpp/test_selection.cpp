// Stratified sampling and the two farthest-point selections.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <numeric>
#include <vector>

#include "pelm/farthest_point.h"
#include "pelm/pcg64.h"
#include "pelm/stratified_select.h"

namespace {

using Ints = std::vector<std::int32_t>;

Eigen::MatrixXd column(const std::vector<double>& values) {
    Eigen::MatrixXd X(static_cast<Eigen::Index>(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i) X(static_cast<Eigen::Index>(i), 0) = values[i];
    return X;
}

Eigen::MatrixXd random_matrix(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = rng.uniform(-1.0, 1.0);
    return X;
}

Ints iota(std::int32_t n) {
    Ints v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

TEST(Selection, FullBudgetReturnsEveryPointInOrder) {
    const Eigen::MatrixXd X = random_matrix(7, 3, 1);
    for (std::int32_t budget : {7, 9}) {
        EXPECT_EQ(pelm::stratified_select(X, budget, 5), iota(7));
        EXPECT_EQ(pelm::centroid_fps(X, budget), iota(7));
        EXPECT_EQ(pelm::medoid_fps(X, budget), iota(7));
    }
    const Eigen::MatrixXd empty(0, 3);
    EXPECT_TRUE(pelm::stratified_select(empty, 2, 5).empty());
    EXPECT_TRUE(pelm::centroid_fps(empty, 2).empty());
    EXPECT_TRUE(pelm::medoid_fps(empty, 2).empty());
}

TEST(Selection, NegativeBudgetIsRejected) {
    const Eigen::MatrixXd X = random_matrix(5, 2, 1);
    EXPECT_THROW(pelm::stratified_select(X, -1, 0), std::invalid_argument);
    EXPECT_THROW(pelm::centroid_fps(X, -1), std::invalid_argument);
    EXPECT_THROW(pelm::medoid_fps(X, -1), std::invalid_argument);
}

TEST(StratifiedSelect, KeepsTheSmallestKeysInKeyOrder) {
    const std::int32_t n = 40, budget = 9;
    const std::uint64_t seed = 1234;
    pelm::Pcg64 rng(seed);
    std::vector<double> keys(n);
    for (double& k : keys) k = rng.uniform();
    Ints expected = iota(n);
    std::sort(expected.begin(), expected.end(), [&](int a, int b) { return keys[a] < keys[b]; });
    expected.resize(budget);

    EXPECT_EQ(pelm::stratified_select(random_matrix(n, 3, 7), budget, seed), expected);
    // Coordinates are never read: another matrix of the same height gives the same sample.
    EXPECT_EQ(pelm::stratified_select(random_matrix(n, 5, 8), budget, seed), expected);
    EXPECT_EQ(pelm::stratified_select(random_matrix(n, 3, 7), 1, seed), Ints{expected[0]});
    EXPECT_TRUE(pelm::stratified_select(random_matrix(n, 3, 7), 0, seed).empty());
    EXPECT_NE(pelm::stratified_select(random_matrix(n, 3, 7), budget, seed + 1), expected);
}

TEST(FarthestPoint, CentroidStartThenFarthest) {
    // Mean 3.25: point 2 is nearest, then point 3 is farthest from it.
    EXPECT_EQ(pelm::centroid_fps(column({0, 1, 2, 10}), 2), (Ints{2, 3}));
    // Budget 0 with points present still yields the start point.
    EXPECT_EQ(pelm::centroid_fps(column({0, 1, 2, 10}), 0), (Ints{2}));
}

TEST(FarthestPoint, EqualFarthestGoesToLowerPointNumber) {
    // Start at point 0 (nearest 0.125); points 1 and 2 are equally far.
    EXPECT_EQ(pelm::centroid_fps(column({0, -1, 1, 0.5}), 3), (Ints{0, 1, 2}));
    EXPECT_EQ(pelm::medoid_fps(column({0, -1, 1, 0.5}), 3), (Ints{0, 1, 2}));
}

TEST(FarthestPoint, IdenticalPointsRepeatPointZero) {
    const Eigen::MatrixXd X = Eigen::MatrixXd::Constant(6, 3, 1.5);
    EXPECT_EQ(pelm::centroid_fps(X, 4), (Ints{0, 0, 0, 0}));
    EXPECT_EQ(pelm::medoid_fps(X, 4), (Ints{0, 0, 0, 0}));
}

TEST(FarthestPoint, FewerDistinctPointsThanBudgetFallsBackToPointZero) {
    // Three distinct locations; once all are covered every D is 0.
    // Mean 4: point 0 starts (tied with its duplicate 1); 0 and 10 are equally far,
    // so point 2 comes before point 3; then everything is covered.
    EXPECT_EQ(pelm::centroid_fps(column({5, 5, 0, 10, 0}), 4), (Ints{0, 2, 3, 0}));
}

// Integer coordinates keep every distance sum exact, so ties are real ties.
// Points 0..line-1 sit at 0..line-1, the rest far away at 100000.
Eigen::MatrixXd skewed_line(std::int32_t n, std::int32_t line) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i < line ? i : 100000.0;
    return column(v);
}

TEST(MedoidFps, ExactUpTo200PointsCandidatesAbove) {
    // 200 points: exact medoid; sorted positions 99 and 100 tie, lower number wins.
    EXPECT_EQ(pelm::medoid_fps(skewed_line(200, 150), 1), (Ints{99}));
    // 201 points: the exact medoid would be point 100, but the candidates are the
    // 30 points nearest the mean (120..149). Their two middle points 134 and 135
    // tie; 135 is nearer the centroid and comes first in candidate order.
    EXPECT_EQ(pelm::medoid_fps(skewed_line(201, 150), 1), (Ints{135}));
}

TEST(MedoidFps, CandidateCountGrowsWithSqrtN) {
    // 1024 points (973 on the line, mean about 5442): m = 32 candidates, points
    // 941..972; their middle pair 956/957 ties and 957 is nearer the centroid.
    // With 30 candidates it would be 958.
    EXPECT_EQ(pelm::medoid_fps(skewed_line(1024, 973), 1), (Ints{957}));
}

TEST(FarthestPoint, PicksAreDistinctWhilePointsAreDistinct) {
    const Eigen::MatrixXd X = random_matrix(60, 4, 3);
    for (const Ints& picks : {pelm::centroid_fps(X, 25), pelm::medoid_fps(X, 25)}) {
        ASSERT_EQ(picks.size(), 25u);
        Ints sorted = picks;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        // Each pick is the farthest remaining point: its distance to the earlier
        // picks is at least that of any point not yet picked.
        for (std::size_t s = 1; s < picks.size(); ++s) {
            auto nearest = [&](Eigen::Index r) {
                double best = 1e300;
                for (std::size_t t = 0; t < s; ++t)
                    best = std::min(best, (X.row(r) - X.row(picks[t])).squaredNorm());
                return best;
            };
            const double chosen = nearest(picks[s]);
            for (Eigen::Index r = 0; r < X.rows(); ++r) EXPECT_LE(nearest(r), chosen + 1e-12);
        }
    }
}

}  // namespace
