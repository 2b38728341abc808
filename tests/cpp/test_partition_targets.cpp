// Geometry targets, the label blend and the label-guided pair selection.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pelm/partition_targets.h"
#include "pelm/selective_target.h"

namespace {

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v(i++) = x;
    return v;
}

Eigen::MatrixXd random_matrix(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd Z(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) Z(i, j) = normal(rng);
    return Z;
}

void expect_vectors_near(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected,
                         double tol) {
    ASSERT_EQ(actual.size(), expected.size());
    for (Eigen::Index i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual(i), expected(i), tol) << "at row " << i;
}

Eigen::VectorXd product(const Eigen::MatrixXd& Z, int i, int j) {
    return Z.col(i).cwiseProduct(Z.col(j));
}

TEST(ZScore, UsesPopulationSpreadAndMapsConstantsToZero) {
    expect_vectors_near(pelm::zscore(vec({1, 2, 3})), vec({-1.2247449, 0, 1.2247449}), 1e-7);
    EXPECT_EQ(pelm::zscore(vec({4, 4, 4})), Eigen::VectorXd::Zero(3));
    // A spread under 1e-8 counts as 1: the vector is only centred.
    expect_vectors_near(pelm::zscore(vec({1, 1 + 1e-9})), vec({-5e-10, 5e-10}), 1e-15);
}

TEST(GeometryTargets, RowWiseTargetsFromHandValues) {
    // dorn per row: ((sum |z|)^2 - sum z^2) / 2, e.g. (1, -2, 3) -> (36 - 14) / 2 = 11.
    Eigen::MatrixXd Z3(3, 3);
    Z3 << 1, -2, 3, 0, 0, 0, 1, 1, 1;
    expect_vectors_near(pelm::compute_dorn_target(Z3), pelm::zscore(vec({11, 0, 3})), 1e-14);

    // pyramid per row: |sum z| - sum |z|; (1, 2) -> 0, (1, -2) -> -2, (3, -3) -> -6.
    Eigen::MatrixXd Z2(3, 2);
    Z2 << 1, 2, 1, -2, 3, -3;
    expect_vectors_near(pelm::compute_pyramid_target(Z2), pelm::zscore(vec({0, -2, -6})), 1e-14);

    // row sums 3, -1, 0.
    expect_vectors_near(pelm::compute_sum_target(Z2), pelm::zscore(vec({3, -1, 0})), 1e-14);
}

TEST(GeometryTargets, PairwiseSumsIndividuallyStandardisedProducts) {
    EXPECT_EQ(pelm::compute_pairwise_target(random_matrix(20, 1, 1)), Eigen::VectorXd::Zero(20));

    const Eigen::MatrixXd Z = random_matrix(200, 3, 2);
    // One pair: the target is the z-scored product itself.
    expect_vectors_near(pelm::compute_pairwise_target(Z.leftCols(2)),
                        pelm::zscore(product(Z, 0, 1)), 1e-12);

    // Every product is standardised before summing, so rescaling a column
    // changes nothing (a sum of raw products would be dominated by it).
    const Eigen::VectorXd base = pelm::compute_pairwise_target(Z);
    Eigen::MatrixXd scaled = Z;
    scaled.col(1) *= 1000.0;
    expect_vectors_near(pelm::compute_pairwise_target(scaled), base, 1e-12);
    const Eigen::VectorXd expected =
        pelm::zscore(pelm::zscore(product(Z, 0, 1)) + pelm::zscore(product(Z, 0, 2)) +
                     pelm::zscore(product(Z, 1, 2)));
    expect_vectors_near(base, expected, 1e-12);
}

TEST(BlendTarget, ConstantLabelLeavesTheGeometryTarget) {
    const Eigen::VectorXd geom = vec({3, -1, 4, 1, -5});
    const Eigen::VectorXd y = Eigen::VectorXd::Constant(5, 2.0);
    for (bool cross : {false, true})
        for (double alpha : {0.0, 0.2, 0.9})
            expect_vectors_near(pelm::blend_target(geom, y, alpha, cross), pelm::zscore(geom),
                                1e-12);
}

TEST(BlendTarget, LabelEntersAsDistanceFromTheMedian) {
    // alpha = 1 keeps only the label part: zscore(|u - median(u)|).
    const Eigen::VectorXd geom5 = vec({1, 2, 3, 4, 5});
    // Odd n: u = {0, .1, .2, .3, 1}, median 0.2.
    expect_vectors_near(pelm::blend_target(geom5, vec({0, 1, 2, 3, 10}), 1.0, false),
                        pelm::zscore(vec({0.2, 0.1, 0.0, 0.1, 0.8})), 1e-12);
    // Even n: u = {0, .1, .2, 1}, median (0.1 + 0.2) / 2; order of y does not matter.
    expect_vectors_near(pelm::blend_target(vec({1, 2, 3, 4}), vec({10, 0, 2, 1}), 1.0, false),
                        pelm::zscore(vec({0.85, 0.15, 0.05, 0.05})), 1e-12);
}

TEST(BlendTarget, MixesWithWeightAndOptionalCrossTerm) {
    const Eigen::VectorXd geom = vec({0.5, -1, 2, 0, 3, -2});
    const Eigen::VectorXd y = vec({1, 5, 2, 8, 3, 3});
    // u = (y - 1) / 7; median of ranks 2 and 3 = (2/7 + 2/7) / 2.
    Eigen::VectorXd dev(6);
    for (int i = 0; i < 6; ++i) dev(i) = std::abs((y(i) - 1.0) / 7.0 - 2.0 / 7.0);
    const Eigen::VectorXd zd = pelm::zscore(dev), zg = pelm::zscore(geom);
    const double a = 0.3;
    const Eigen::VectorXd plain = a * zd + (1 - a) * zg;
    expect_vectors_near(pelm::blend_target(geom, y, a, false), pelm::zscore(plain), 1e-12);
    const Eigen::VectorXd crossed = plain + a * pelm::zscore(zd.cwiseProduct(zg));
    expect_vectors_near(pelm::blend_target(geom, y, a, true), pelm::zscore(crossed), 1e-12);
}

TEST(BlendTarget, RejectsMismatchedOrEmptyInputs) {
    EXPECT_THROW(pelm::blend_target(vec({1, 2, 3}), vec({1, 2}), 0.5, false),
                 std::invalid_argument);
    EXPECT_THROW(pelm::blend_target(Eigen::VectorXd(), Eigen::VectorXd(), 0.5, false),
                 std::invalid_argument);
}

TEST(BlendTarget, NaNLabelsGiveANonFiniteTargetWithoutFaulting) {
    // The median selection must stay within the label vector when some labels
    // are NaN; the caller discards non-finite results.
    Eigen::VectorXd y = random_matrix(1000, 1, 12).col(0);
    for (Eigen::Index i = 0; i < y.size(); i += 3) y(i) = std::nan("");
    const Eigen::VectorXd geom = random_matrix(1000, 1, 13).col(0);
    const Eigen::VectorXd out = pelm::blend_target(geom, y, 0.2, true);
    ASSERT_EQ(out.size(), 1000);
    EXPECT_FALSE(out.allFinite());
}

TEST(SelectiveTarget, FallsBackWhenThereIsNothingToSelect) {
    const Eigen::VectorXd y2 = vec({1, 3});
    // Fewer than three rows, or a single column: the z-scored label.
    EXPECT_EQ(pelm::compute_selective_target(random_matrix(2, 4, 3), y2, 0), pelm::zscore(y2));
    const Eigen::VectorXd y = random_matrix(30, 1, 4).col(0);
    EXPECT_EQ(pelm::compute_selective_target(random_matrix(30, 1, 5), y, 0), pelm::zscore(y));

    // d = 3 has 3 pairs, no more than the default 5: the full pairwise target.
    const Eigen::MatrixXd Z3 = random_matrix(30, 3, 6);
    EXPECT_EQ(pelm::compute_selective_target(Z3, y, 0), pelm::compute_pairwise_target(Z3));
    // An explicit count that covers every pair does the same.
    const Eigen::MatrixXd Z5 = random_matrix(30, 5, 7);
    EXPECT_EQ(pelm::compute_selective_target(Z5, y, 10), pelm::compute_pairwise_target(Z5));
}

TEST(SelectiveTarget, KeepsThePairsThatCorrelateWithTheLabel) {
    // y is driven by one product: asking for one pair returns that product.
    const Eigen::MatrixXd Z = random_matrix(400, 4, 8);
    const Eigen::VectorXd y = product(Z, 1, 3) + 0.1 * random_matrix(400, 1, 9).col(0);
    expect_vectors_near(pelm::compute_selective_target(Z, y, 1), pelm::zscore(product(Z, 1, 3)),
                        1e-12);

    // d = 4, default count 5 of 6 pairs: only the least correlated pair is
    // dropped, so the result differs from the full pairwise target.
    const Eigen::VectorXd five = pelm::compute_selective_target(Z, y, 0);
    EXPECT_GT((five - pelm::compute_pairwise_target(Z)).cwiseAbs().maxCoeff(), 1e-3);
}

TEST(SelectiveTarget, DefaultKeepsAQuarterOfTheFortyFivePairsOfTenColumns) {
    // y mixes 11 products with clearly separated weights; the default count
    // for d = 10 is 90 / 8 = 11, so exactly these pairs are kept.
    const Eigen::MatrixXd Z = random_matrix(3000, 10, 10);
    const std::vector<std::pair<int, int>> chosen = {{0, 1}, {0, 5}, {1, 2}, {2, 9}, {3, 4}, {3, 7},
                                                     {4, 8}, {5, 6}, {6, 9}, {7, 8}, {1, 6}};
    Eigen::VectorXd y = Eigen::VectorXd::Zero(3000);
    for (std::size_t p = 0; p < chosen.size(); ++p)
        y += (1.0 + 0.1 * static_cast<double>(p)) * product(Z, chosen[p].first, chosen[p].second);
    Eigen::VectorXd acc = Eigen::VectorXd::Zero(3000);
    for (const auto& [i, j] : chosen) acc += pelm::zscore(product(Z, i, j));
    expect_vectors_near(pelm::compute_selective_target(Z, y, 0), pelm::zscore(acc), 1e-10);

    // Ten pairs would leave one of them out.
    EXPECT_GT((pelm::compute_selective_target(Z, y, 10) - pelm::zscore(acc)).cwiseAbs().maxCoeff(),
              1e-3);
}

TEST(SelectiveTarget, CorrelationsAtOrAboveOneTieAtOne) {
    // With n = 3 the divisor n - 1 lets c reach 1.5. Here every pair has
    // |c| >= 1 (pair (0, 2) is the label itself, c = 1.5), so all score 1 and
    // the single kept pair is the first one in build order, (0, 1).
    Eigen::MatrixXd Z(3, 3);
    Z << 1, 0, 0, 1, 1, 1, 1, 3, 2;
    const Eigen::VectorXd y = vec({0, 1, 2});
    const Eigen::VectorXd result = pelm::compute_selective_target(Z, y, 1);
    expect_vectors_near(result, pelm::zscore(Z.col(1)), 1e-12);
    EXPECT_GT((result - pelm::zscore(y)).cwiseAbs().maxCoeff(), 0.1);
}

TEST(SelectiveTarget, RejectsLabelOfWrongLength) {
    EXPECT_THROW(pelm::compute_selective_target(random_matrix(10, 4, 11), vec({1, 2}), 0),
                 std::invalid_argument);
}

}  // namespace
