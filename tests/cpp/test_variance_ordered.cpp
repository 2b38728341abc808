// Variance-ordered selection: the shuffle paths, the exact scoring and the
// timing line.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "pelm/pcg64.h"
#include "pelm/sq_distances.h"
#include "pelm/timing.h"
#include "pelm/variance_ordered.h"

namespace {

using Ints = std::vector<std::int32_t>;

Eigen::MatrixXd random_matrix(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::MatrixXd X(n, d);
    // Cells are drawn column by column. Swapping the loops would give other matrices for the same
    // seeds.
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = rng.uniform(-1.0, 1.0);
    return X;
}

// The seeded Fisher-Yates prefix written out from its definition.
Ints shuffle_prefix(std::int32_t n, std::uint64_t x, std::int32_t steps) {
    Ints idx(static_cast<std::size_t>(n));
    std::iota(idx.begin(), idx.end(), 0);
    for (std::int32_t m = 0; m < steps; ++m) {
        // Unsigned arithmetic wraps modulo 2^64, which the generator relies on. Multiplier,
        // increment and the shift below must match the library's, or every expected order changes.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Picks a position from m to n - 1, so entries already placed are never moved again. steps
        // must not exceed n, or the modulo would reach zero. A shorter prefix from the same seed
        // is the start of a longer one.
        const std::uint64_t j = static_cast<std::uint64_t>(m) + (x >> 33) % static_cast<std::uint64_t>(n - m);
        std::swap(idx[static_cast<std::size_t>(m)], idx[j]);
    }
    idx.resize(static_cast<std::size_t>(steps));
    return idx;
}

std::uint64_t ratio_seed(std::int32_t n, std::int32_t budget) {
    // Both n and the budget enter the seed, and the final OR makes it odd.
    return (static_cast<std::uint64_t>(n) * 6364136223846793005ULL + static_cast<std::uint64_t>(budget)) | 1u;
}

// Reference scoring: full sort of each row, first k distinct neighbours,
// population variance of their distances; stable sort by decreasing score.
Ints reference_order(const Eigen::MatrixXd& X, std::int32_t budget, std::int32_t k) {
    const std::int32_t n = static_cast<std::int32_t>(X.rows());
    const Eigen::MatrixXd D = pelm::squared_distances(X, X);
    std::vector<double> score(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        std::vector<double> row;
        for (std::int32_t q = 0; q < n; ++q) row.push_back(D(i, q));
        std::sort(row.begin(), row.end());
        std::vector<double> dist;
        // Looks at k + 1 sorted entries at most, because the point's zero distance to itself takes
        // one. Coinciding points use up further places without being replaced, so a point with
        // twins may keep fewer than k distances.
        for (std::int32_t pos = 0; pos <= k && static_cast<std::int32_t>(dist.size()) < k; ++pos)
            if (row[static_cast<std::size_t>(pos)] > 1e-15) dist.push_back(std::sqrt(row[static_cast<std::size_t>(pos)]));
        const double c = static_cast<double>(dist.size());
        double sum = 0.0, sum_sq = 0.0;
        for (double v : dist) {
            sum += v;
            sum_sq += v * v;
        }
        // Mean of squares less the squared mean: distances 11 and 15 give 346 / 2 - 13 * 13 = 4.
        // With fewer than two distances there is no spread and the score is 0.
        score[static_cast<std::size_t>(i)] = dist.size() > 1 ? sum_sq / c - (sum / c) * (sum / c) : 0.0;
    }
    Ints order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Stability settles ties in favour of the lower index, so the expected order is unique.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
    order.resize(static_cast<std::size_t>(budget));
    return order;
}

// Runs f with stdout captured and the timing switch set as given; the switch is
// always off again afterwards.
template <typename F>
std::string with_timing(bool on, F f) {
    pelm::variance_ordered_enable_timing(on);
    testing::internal::CaptureStdout();
    f();
    // Must follow f directly, since it also ends the capture and gives stdout back.
    std::string out = testing::internal::GetCapturedStdout();
    pelm::variance_ordered_enable_timing(false);
    return out;
}

TEST(VarianceOrdered, FullBudgetReturnsEveryPoint) {
    const Eigen::MatrixXd X = random_matrix(12, 3, 1);
    Ints all(12);
    std::iota(all.begin(), all.end(), 0);
    // A budget equal to n and one above it both return the indices in their natural order, without
    // a shuffle.
    EXPECT_EQ(pelm::variance_ordered(X, 12, 10), all);
    EXPECT_EQ(pelm::variance_ordered(X, 30, 10), all);
    EXPECT_TRUE(pelm::variance_ordered(Eigen::MatrixXd(0, 3), 0, 10).empty());
    EXPECT_THROW(pelm::variance_ordered(X, -1, 10), std::invalid_argument);
    EXPECT_THROW(pelm::variance_ordered(X, 3, -1), std::invalid_argument);
}

TEST(VarianceOrdered, ShufflePathsDependOnlyOnCountAndBudget) {
    struct Case { std::int32_t n, budget; std::uint64_t seed; };
    // 13 of 20 is exactly the 0.65 ratio; 450 of 500 takes the ratio path before
    // the size rule; 500 of 1000 is seeded from n alone and never scored.
    for (const Case& c : {Case{20, 13, ratio_seed(20, 13)}, Case{500, 450, ratio_seed(500, 450)},
                          Case{1000, 500, 1000u | 1u}, Case{1000, 400, 1000u | 1u}}) {
        SCOPED_TRACE(c.n);
        // The expected order is worked out without any matrix. Two matrices of different width and
        // content must then both give it, which shows that the values play no part. The last two
        // cases share a seed, so the 400 indices are the start of the 500.
        const Ints expected = shuffle_prefix(c.n, c.seed, c.budget);
        const std::string printed = with_timing(true, [&] {
            EXPECT_EQ(pelm::variance_ordered(random_matrix(c.n, 2, 3), c.budget, 10), expected);
            EXPECT_EQ(pelm::variance_ordered(random_matrix(c.n, 4, 4), c.budget, 10), expected);
        });
        EXPECT_EQ(printed, "");  // nothing was scored
    }
}

TEST(VarianceOrdered, ScoresMatchReference) {
    for (std::uint64_t seed : {11u, 12u}) {
        // 25 of 90 is a ratio of about 0.28, well under 0.65, and 90 points are few enough to be
        // scored without subsampling.
        const Eigen::MatrixXd X = random_matrix(90, 3, seed);
        EXPECT_EQ(pelm::variance_ordered(X, 25, 10), reference_order(X, 25, 10));
        EXPECT_EQ(pelm::variance_ordered(X, 25, 4), reference_order(X, 25, 4));
    }
}

TEST(VarianceOrdered, CoincidingPointsAreNotCounted) {
    // k = 2. Points 0..2 coincide (score 0); point 3 has its twin 4 and one
    // distinct neighbour 9 (score 0); point 5 sees 5 and 5 at distance 4 (score 0);
    // point 6 at 20 sees 9 and 5 at 11 and 15 (score 4) and wins.
    Eigen::MatrixXd X(7, 1);
    X << 0, 0, 0, 5, 5, 9, 20;
    EXPECT_EQ(pelm::variance_ordered(X, 1, 2), (Ints{6}));
}

TEST(VarianceOrdered, LargePartitionScoresThe400PointSubsample) {
    const Eigen::MatrixXd X = random_matrix(401, 3, 5);
    // 401 is the smallest count above the 400-point limit, so the sample leaves out exactly one
    // row.
    const Ints sample = shuffle_prefix(401, 401u | 1u, 400);
    Eigen::MatrixXd sub(400, 3);
    for (int r = 0; r < 400; ++r) sub.row(r) = X.row(sample[static_cast<std::size_t>(r)]);

    Ints result;
    const std::string printed = with_timing(true, [&] { result = pelm::variance_ordered(X, 100, 10); });
    ASSERT_EQ(result.size(), 100u);
    const Ints inner = pelm::variance_ordered(sub, 100, 10);
    // The inner call returns positions within the subsample, and sample turns them back into rows
    // of X.
    for (std::size_t r = 0; r < inner.size(); ++r) EXPECT_EQ(result[r], sample[static_cast<std::size_t>(inner[r])]);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The 400 in it shows that the subsample was scored, not all 401 points.
    EXPECT_EQ(printed.rfind("  VO n=400 budget=100: ", 0), 0u) << printed;
}

TEST(VarianceOrdered, TimingLineOnlyWhileSwitchIsOn) {
    EXPECT_FALSE(pelm::variance_ordered_timing_enabled());
    const Eigen::MatrixXd X = random_matrix(50, 3, 6);
    EXPECT_EQ(with_timing(false, [&] { pelm::variance_ordered(X, 10, 10); }), "");

    const std::string printed = with_timing(true, [&] {
        pelm::variance_ordered(X, 10, 10);
        pelm::variance_ordered(X, 5, 10);
    });
    const std::regex line(
        "  VO n=50 budget=(10|5): gemm=[0-9]+\\.[0-9]{2}ms loop=[0-9]+\\.[0-9]{2}ms "
        "sort=[0-9]+\\.[0-9]{2}ms\n");
    // Cuts just after the first newline. Each part must match the whole pattern with its own
    // newline, so there are exactly two lines. The pattern allows either budget in both, hence the
    // separate searches for each below.
    const std::size_t split = printed.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(printed.substr(0, split), line)) << printed;
    EXPECT_TRUE(std::regex_match(printed.substr(split), line)) << printed;
    EXPECT_NE(printed.find("budget=10"), std::string::npos);
    EXPECT_NE(printed.find("budget=5"), std::string::npos);

    // Repeated after a timed run to show that switching off takes effect again.
    EXPECT_EQ(with_timing(false, [&] { pelm::variance_ordered(X, 10, 10); }), "");
}

}  // namespace
