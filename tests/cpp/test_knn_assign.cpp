#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/config.h"
#include "ostrel/regressor.h"
#include "pelm/pcg64.h"

namespace {

using ostrel::OstrelConfig;
using ostrel::OstrelRegressor;

Eigen::MatrixXd random_rows(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::MatrixXd M(n, d);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) M(i, j) = rng.uniform(-2.0, 2.0);
    return M;
}

Eigen::VectorXd random_targets(Eigen::Index n, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = rng.uniform(-10.0, 10.0);
    return y;
}

// Pair-by-pair distances, the three nearest by (distance, index), weights
// 1 / (sqrt(D) + 1e-10).
Eigen::VectorXd brute_force(const Eigen::MatrixXd& S, const Eigen::MatrixXd& R, const Eigen::VectorXd& y) {
    Eigen::VectorXd out(S.rows());
    const Eigen::Index k = std::min<Eigen::Index>(3, R.rows());
    for (Eigen::Index i = 0; i < S.rows(); ++i) {
        std::vector<std::pair<double, Eigen::Index>> d;
        for (Eigen::Index j = 0; j < R.rows(); ++j) d.emplace_back((S.row(i) - R.row(j)).squaredNorm(), j);
        std::sort(d.begin(), d.end());
        double num = 0.0;
        double den = 0.0;
        for (Eigen::Index m = 0; m < k; ++m) {
            const double w = 1.0 / (std::sqrt(d[static_cast<std::size_t>(m)].first) + 1e-10);
            num += w * y(d[static_cast<std::size_t>(m)].second);
            den += w;
        }
        out(i) = num / den;
    }
    return out;
}

// The 5000 reference rows kept for n_ref > 5000: a partial Fisher-Yates
// shuffle with the LCG seeded n_ref | 1, advanced before each draw.
std::vector<std::int32_t> capped_rows(std::int64_t n_ref) {
    std::vector<std::int32_t> perm(static_cast<std::size_t>(n_ref));
    std::iota(perm.begin(), perm.end(), 0);
    std::uint64_t state = static_cast<std::uint64_t>(n_ref) | 1u;
    for (std::int64_t i = 0; i < 5000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::int64_t j = i + static_cast<std::int64_t>((state >> 33) % static_cast<std::uint64_t>(n_ref - i));
        std::swap(perm[static_cast<std::size_t>(i)], perm[static_cast<std::size_t>(j)]);
    }
    perm.resize(5000);
    return perm;
}

class KnnAssign : public ::testing::Test {
protected:
    OstrelRegressor est{OstrelConfig{}};
    // Where the distances of the last assignment stay.
    ostrel::RowMajorMatrixXd knn_scratch;
};

TEST_F(KnnAssign, MatchesBruteForceAndFillsScratchWithDistances) {
    const Eigen::MatrixXd R = random_rows(300, 4, 1);
    const Eigen::VectorXd y = random_targets(300, 2);
    Eigen::MatrixXd S = random_rows(60, 4, 3);
    // Rows a hair away from reference rows: their distance cancels to about
    // zero and must never come out negative.
    const Eigen::MatrixXd hair = 1e-9 * random_rows(20, 4, 4);
    for (Eigen::Index i = 0; i < 20; ++i) S.row(i) = R.row(7 * i) + hair.row(i);

    const Eigen::VectorXd got = est.knn_assign_y(S, R, y, &knn_scratch);
    const Eigen::VectorXd want = brute_force(S, R, y);
    ASSERT_EQ(got.size(), 60);
    for (Eigen::Index i = 20; i < 60; ++i) EXPECT_NEAR(got(i), want(i), 1e-9 * (1.0 + std::abs(want(i)))) << i;
    // Such a row takes its reference row's target, up to the rounding left in
    // its near-zero distance.
    for (Eigen::Index i = 0; i < 20; ++i) EXPECT_NEAR(got(i), y(7 * i), 1e-4) << i;

    ASSERT_EQ(knn_scratch.rows(), 60);
    ASSERT_EQ(knn_scratch.cols(), 300);
    EXPECT_GE(knn_scratch.minCoeff(), 0.0);
    for (const auto& [i, j] : {std::pair<int, int>{25, 0}, {59, 299}, {40, 123}})
        EXPECT_NEAR(knn_scratch(i, j), (S.row(i) - R.row(j)).squaredNorm(), 1e-12);
}

TEST_F(KnnAssign, DistancesCombineProductThenNormsInFixedOrder) {
    // One column: the product is one rounded multiplication, so the expected
    // rounding of every entry can be written out. (a + b) - 2p would differ
    // in some entries.
    const Eigen::MatrixXd S = random_rows(40, 1, 31);
    const Eigen::MatrixXd R = random_rows(50, 1, 32);
    est.knn_assign_y(S, R, random_targets(50, 33), &knn_scratch);
    int order_matters = 0;
    for (Eigen::Index i = 0; i < 40; ++i) {
        for (Eigen::Index j = 0; j < 50; ++j) {
            const double p = S(i, 0) * R(j, 0);
            const double a = S(i, 0) * S(i, 0);
            const double b = R(j, 0) * R(j, 0);
            double want = p * -2.0;
            want += a;
            want += b;
            if (want < 0.0) want = 0.0;
            ASSERT_EQ(knn_scratch(i, j), want) << i << ", " << j;
            double other = (a + b) - 2.0 * p;
            if (other < 0.0) other = 0.0;
            order_matters += other != want;
        }
    }
    EXPECT_GT(order_matters, 0);  // the data can tell the two orders apart
}

TEST_F(KnnAssign, RowOnAReferenceRowTakesItsTarget) {
    // Dyadic coordinates: the product and the norms are exact, so D = 0 and
    // the weight is 1e10.
    Eigen::MatrixXd R(4, 2);
    R << 0.5, 1.0, -1.5, 2.0, 3.0, -0.25, 1.0, 1.0;
    const Eigen::VectorXd y = (Eigen::VectorXd(4) << 2.0, -7.0, 11.0, 5.0).finished();
    const Eigen::MatrixXd S = R.row(2);
    const Eigen::VectorXd got = est.knn_assign_y(S, R, y, &knn_scratch);
    EXPECT_EQ(knn_scratch(0, 2), 0.0);
    EXPECT_NEAR(got(0), 11.0, 11.0 * 1e-9);
    EXPECT_NE(got(0), 11.0);  // the two other neighbours still carry a tiny weight
}

TEST_F(KnnAssign, FewerThanThreeReferenceRows) {
    const Eigen::MatrixXd S = (Eigen::MatrixXd(3, 1) << 0.0, 5.0, -4.0).finished();

    const Eigen::MatrixXd R1 = Eigen::MatrixXd::Constant(1, 1, 2.0);
    const Eigen::VectorXd y1 = Eigen::VectorXd::Constant(1, 3.7);
    const Eigen::VectorXd got1 = est.knn_assign_y(S, R1, y1);
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(got1(i), 3.7);

    // Row 0 sits at distances 1 and 3 from the two references.
    const Eigen::MatrixXd R2 = (Eigen::MatrixXd(2, 1) << 1.0, -3.0).finished();
    const Eigen::VectorXd y2 = (Eigen::VectorXd(2) << 10.0, 20.0).finished();
    const Eigen::VectorXd got2 = est.knn_assign_y(S, R2, y2);
    const double w1 = 1.0 / (1.0 + 1e-10);
    const double w3 = 1.0 / (3.0 + 1e-10);
    EXPECT_NEAR(got2(0), (w1 * 10.0 + w3 * 20.0) / (w1 + w3), 1e-12);
    const Eigen::VectorXd want2 = brute_force(S, R2, y2);
    for (Eigen::Index i = 1; i < 3; ++i) EXPECT_NEAR(got2(i), want2(i), 1e-12);
}

TEST_F(KnnAssign, EqualDistancesKeepTheLowestIndices) {
    // The synthetic row is the origin; unit vectors are all at distance 1.
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> refs;
        std::vector<double> y;
        double want;
    };
    const double w_half = 1.0 / (0.5 + 1e-10);
    const double w_one = 1.0 / (1.0 + 1e-10);
    const std::vector<Case> cases = {
        {"three equidistant: plain mean", {{1, 0}, {0, 1}, {-1, 0}}, {3, 6, 9}, 6.0},
        {"four equidistant after a far row: indices 1-3",
         {{2, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}}, {100, 1, 2, 4, 8}, 7.0 / 3.0},
        {"nearer row last: displaces the fourth-ranked, keeps indices 0 and 1",
         {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0.5, 0}}, {1, 2, 4, 8, 16},
         (w_half * 16.0 + w_one * 1.0 + w_one * 2.0) / (w_half + 2.0 * w_one)},
    };
    const Eigen::MatrixXd S = Eigen::MatrixXd::Zero(1, 2);
    for (const Case& c : cases) {
        Eigen::MatrixXd R(static_cast<Eigen::Index>(c.refs.size()), 2);
        for (std::size_t j = 0; j < c.refs.size(); ++j)
            R.row(static_cast<Eigen::Index>(j)) << c.refs[j].first, c.refs[j].second;
        const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(c.y.data(), static_cast<Eigen::Index>(c.y.size()));
        EXPECT_NEAR(est.knn_assign_y(S, R, y, &knn_scratch)(0), c.want, 1e-12) << c.name;
    }
}

TEST_F(KnnAssign, ReferenceSetCappedAtFiveThousandRows) {
    const Eigen::MatrixXd S_rand = random_rows(10, 3, 11);

    // 5000 rows: no cap, so a copy of the last row finds it.
    {
        const Eigen::MatrixXd R = random_rows(5000, 3, 12);
        const Eigen::VectorXd y = random_targets(5000, 13);
        Eigen::MatrixXd S(11, 3);
        S << S_rand, R.row(4999);
        const Eigen::VectorXd got = est.knn_assign_y(S, R, y, &knn_scratch);
        const Eigen::VectorXd want = brute_force(S, R, y);
        for (Eigen::Index i = 0; i < 10; ++i) EXPECT_NEAR(got(i), want(i), 1e-9 * (1.0 + std::abs(want(i))));
        EXPECT_NEAR(got(10), y(4999), 1e-3);
    }

    // More rows: the shuffled 5000 only. A copy of a row left out does not
    // find it, and two calls keep the same rows. 5002 is even, so its seed
    // differs from the count itself.
    for (const Eigen::Index n_ref : {5001, 5002}) {
        SCOPED_TRACE(n_ref);
        const Eigen::MatrixXd R = random_rows(n_ref, 3, 14);
        Eigen::VectorXd y = random_targets(n_ref, 15);
        const std::vector<std::int32_t> kept = capped_rows(n_ref);
        std::vector<bool> is_kept(static_cast<std::size_t>(n_ref), false);
        for (const std::int32_t r : kept) is_kept[static_cast<std::size_t>(r)] = true;
        const auto left_out =
            static_cast<Eigen::Index>(std::find(is_kept.begin(), is_kept.end(), false) - is_kept.begin());
        y(left_out) = 1000.0;

        Eigen::MatrixXd S(11, 3);
        S << S_rand, R.row(left_out);
        Eigen::MatrixXd R_sub(5000, 3);
        Eigen::VectorXd y_sub(5000);
        for (Eigen::Index i = 0; i < 5000; ++i) {
            R_sub.row(i) = R.row(kept[static_cast<std::size_t>(i)]);
            y_sub(i) = y(kept[static_cast<std::size_t>(i)]);
        }
        const Eigen::VectorXd first = est.knn_assign_y(S, R, y, &knn_scratch);
        const Eigen::VectorXd want = brute_force(S, R_sub, y_sub);
        for (Eigen::Index i = 0; i < 11; ++i)
            EXPECT_NEAR(first(i), want(i), 1e-9 * (1.0 + std::abs(want(i)))) << i;
        EXPECT_LT(std::abs(first(10)), 20.0);  // far from the left-out row's 1000
        EXPECT_EQ(knn_scratch.cols(), 5000);

        const Eigen::VectorXd second = est.knn_assign_y(S, R, y, &knn_scratch);
        for (Eigen::Index i = 0; i < 11; ++i) EXPECT_EQ(first(i), second(i));
    }
}

TEST_F(KnnAssign, EmptyAndInvalidInputs) {
    const Eigen::MatrixXd R = random_rows(5, 2, 21);
    const Eigen::VectorXd y = random_targets(5, 22);

    EXPECT_EQ(est.knn_assign_y(Eigen::MatrixXd(0, 2), R, y).size(), 0);
    EXPECT_EQ(est.knn_assign_y(Eigen::MatrixXd(0, 2), Eigen::MatrixXd(0, 2), Eigen::VectorXd(0)).size(), 0);

    EXPECT_THROW(est.knn_assign_y(random_rows(3, 2, 23), Eigen::MatrixXd(0, 2), Eigen::VectorXd(0)),
                 std::invalid_argument);
    EXPECT_THROW(est.knn_assign_y(random_rows(3, 3, 23), R, y), std::invalid_argument);
    EXPECT_THROW(est.knn_assign_y(random_rows(3, 2, 23), R, random_targets(4, 22)), std::invalid_argument);
    try {
        est.knn_assign_y(random_rows(3, 2, 23), R, random_targets(6, 22));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("5 rows"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("6 entries"), std::string::npos) << e.what();
    }
}

}  // namespace
