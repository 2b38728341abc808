// Drawing synthetic rows: layout, reproducibility, the draw order of every
// generator, fallbacks, and the distributions the generators produce.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "expander_test_data.h"
#include "pelm/expander.h"
#include "pelm/expander_draw.h"

namespace {

using pelm::Expander;
using pelm::GenerationStrategy;
using pelm::PartitionKDEParams;

constexpr std::uint64_t kStride = 6364136223846793005ULL;

const GenerationStrategy kDrawnStrategies[] = {
    pelm::Epanechnikov, pelm::MultivariateKDE, pelm::BootstrapNoise, pelm::UnivariateCopula,
    pelm::SimplexMixup, pelm::Laplace,
};

// One partition holding all rows of X, every column continuous.
Expander single_partition(const Eigen::MatrixXd& X, GenerationStrategy s) {
    Expander e;
    std::vector<std::int32_t> cols(static_cast<std::size_t>(X.cols()));
    for (std::size_t k = 0; k < cols.size(); ++k) cols[k] = static_cast<std::int32_t>(k);
    e.prepare(X, Eigen::VectorXi::Zero(X.rows()), cols, {}, s, "auto", 1);
    return e;
}

Eigen::VectorXi budgets_of(std::initializer_list<int> b) {
    Eigen::VectorXi v(static_cast<Eigen::Index>(b.size()));
    Eigen::Index i = 0;
    for (int x : b) v(i++) = x;
    return v;
}

// The documented draw sequence of one partition, written out independently of
// the kernels: continuous block sample by sample, then the binary columns.
Eigen::MatrixXd reference_block(const PartitionKDEParams& r, std::uint64_t seed, int b) {
    pelm::Pcg64 rng(seed);
    pelm::NormalSource normals;
    const Eigen::Index c = static_cast<Eigen::Index>(r.feature_std.size());
    const std::int64_t n = r.n_samples;
    Eigen::MatrixXd T(b, c + static_cast<Eigen::Index>(r.binary_dist.size()));
    for (int i = 0; i < b; ++i) {
        if (r.strategy == pelm::MultivariateKDE || r.strategy == pelm::BootstrapNoise) {
            const std::int64_t m = rng.uniform_int(0, n - 1);
            Eigen::VectorXd z(c);
            for (Eigen::Index k = 0; k < c; ++k) z(k) = normals.next(rng);
            if (r.strategy == pelm::MultivariateKDE) {
                T.row(i).head(c) = r.points.row(m) + (r.kde_cholesky * z).transpose();
            } else {
                for (Eigen::Index k = 0; k < c; ++k) T(i, k) = r.points(m, k) + 0.1 * r.feature_std[k] * z(k);
            }
        } else if (r.strategy == pelm::UnivariateCopula) {
            Eigen::VectorXd z(c);
            for (Eigen::Index k = 0; k < c; ++k) z(k) = normals.next(rng);
            const Eigen::VectorXd w = r.copula_cholesky * z;
            for (Eigen::Index k = 0; k < c; ++k) {
                const double u = std::clamp(0.5 * (1.0 + std::erf(w(k) / std::sqrt(2.0))), 1e-6, 0.999999);
                T(i, k) = pelm::copula_marginal_inverse(r.copula_probs[k], r.copula_quantiles[k], u);
            }
        } else if (r.strategy == pelm::SimplexMixup) {
            const std::int64_t a = rng.uniform_int(0, n - 1);
            const std::int64_t a2 = rng.uniform_int(0, n - 1);
            const double lambda = rng.uniform();
            T.row(i).head(c) = r.points.row(a) + lambda * (r.points.row(a2) - r.points.row(a));
        } else if (r.strategy == pelm::Laplace) {
            for (Eigen::Index k = 0; k < c; ++k) {
                const double U = rng.uniform();
                const double e = std::log(1.0 - 2.0 * std::fabs(U - 0.5) + 1e-15);
                T(i, k) = r.laplace_loc(k) + (U > 0.5 ? -1.0 : 1.0) * r.laplace_scale[k] * e;
            }
        } else {  // Epanechnikov
            const std::int64_t m = rng.uniform_int(0, n - 1);
            for (Eigen::Index k = 0; k < c; ++k) {
                double v[3];
                for (double& x : v) x = rng.uniform(-1.0, 1.0);
                const bool third_largest = std::fabs(v[2]) >= std::fabs(v[1]) && std::fabs(v[2]) >= std::fabs(v[0]);
                T(i, k) = r.points(m, k) + (third_largest ? v[1] : v[2]) * r.feature_std[k] * r.scott_factor;
            }
        }
    }
    for (std::size_t k = 0; k < r.binary_dist.size(); ++k) {
        for (int i = 0; i < b; ++i) {
            const double U = rng.uniform();
            double running = 0.0;
            std::int32_t value = r.binary_dist[k].back().first;
            for (const auto& [v, f] : r.binary_dist[k]) {
                running += f;
                if (running >= U) {
                    value = v;
                    break;
                }
            }
            T(i, c + static_cast<Eigen::Index>(k)) = value;
        }
    }
    return T;
}

// Two partitions of five rows in a 5-column matrix: continuous columns 3, 0, 4
// (an odd count, so the cached normal carries over between samples), binary
// column 1, and column 2 used by neither.
struct Layout {
    Eigen::MatrixXd X;
    Eigen::VectorXi ids;
    std::vector<std::int32_t> continuous{3, 0, 4};
    std::vector<std::int32_t> binary{1};

    Layout() : X(expander_test::correlated_gaussian(10, 11).leftCols(3)), ids(10) {
        Eigen::MatrixXd full(10, 5);
        for (int i = 0; i < 10; ++i) {
            full.row(i) << X(i, 1), (i % 3 == 0 ? 1.0 : 0.0), 99.0, X(i, 0) * 10.0, X(i, 2) - 4.0;
            ids(i) = i < 5 ? 0 : 1;
        }
        X = full;
    }
};

TEST(ExpanderGenerate, FailsBeforePrepare) {
    Expander e;
    try {
        e.generate(budgets_of({1}), 0);
        FAIL() << "generate before prepare";
    } catch (const std::runtime_error& err) {
        EXPECT_EQ(std::string(err.what()), "Expander not fitted");
    }
}

TEST(ExpanderGenerate, FollowsTheDocumentedDrawOrderAndLayout) {
    const Layout L;
    const std::int32_t seed = -7;  // sign-extended to 64 bits
    const std::uint64_t s0 = static_cast<std::uint64_t>(std::int64_t{-7});
    for (GenerationStrategy s : kDrawnStrategies) {
        Expander e;
        e.prepare(L.X, L.ids, L.continuous, L.binary, s, "auto", 1);
        const Eigen::MatrixXd out = e.generate(budgets_of({3, 4}), seed);
        ASSERT_EQ(out.rows(), 7);
        ASSERT_EQ(out.cols(), 5);
        for (int p = 0; p < 2; ++p) {
            const int first = p == 0 ? 0 : 3;
            const int b = p == 0 ? 3 : 4;
            const Eigen::MatrixXd ref = reference_block(e.params[p], s0 + p * kStride, b);
            for (int i = 0; i < b; ++i) {
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(out(first + i, L.continuous[k]), ref(i, k), 1e-12) << "strategy " << s;
                EXPECT_EQ(out(first + i, 1), ref(i, 3)) << "strategy " << s;
                EXPECT_EQ(out(first + i, 2), 0.0);  // neither continuous nor binary
            }
        }
    }
}

TEST(ExpanderGenerate, ReproducibleAndPartitionsIndependentOfEachOthersBudgets) {
    const Eigen::MatrixXd X = expander_test::correlated_gaussian(90, 12);
    Eigen::VectorXi ids(90);
    for (int i = 0; i < 90; ++i) ids(i) = i % 3;
    for (GenerationStrategy s : kDrawnStrategies) {
        Expander e;
        e.prepare(X, ids, {0, 1, 2}, {}, s, "auto", 1);
        const Eigen::MatrixXd a = e.generate(budgets_of({5, 7, 4}), 2024);
        EXPECT_EQ(a, e.generate(budgets_of({5, 7, 4}), 2024));
        EXPECT_NE(a, e.generate(budgets_of({5, 7, 4}), 2025));

        // Partition 0's budget only shifts the later blocks.
        const Eigen::MatrixXd b = e.generate(budgets_of({0, 7, 4}), 2024);
        const Eigen::MatrixXd c = e.generate(budgets_of({9, 7, 4}), 2024);
        EXPECT_EQ(b, a.bottomRows(11));
        EXPECT_EQ(c.bottomRows(11), a.bottomRows(11));
        EXPECT_EQ(c.topRows(5), a.topRows(5));  // a longer block starts the same way
    }
}

TEST(ExpanderGenerate, EmptyBudgetsAndEmptyPartitions) {
    Eigen::MatrixXd X = expander_test::correlated_gaussian(20, 13);
    Eigen::VectorXi ids(20);
    for (int i = 0; i < 20; ++i) ids(i) = i < 10 ? 0 : 2;  // partition 1 has no rows
    Expander e;
    e.prepare(X, ids, {0, 1, 2}, {}, pelm::Epanechnikov, "auto", 1);

    for (const Eigen::VectorXi& none : {Eigen::VectorXi(), budgets_of({0, 0, 0})}) {
        const Eigen::MatrixXd out = e.generate(none, 1);
        EXPECT_EQ(out.rows(), 0);
        EXPECT_EQ(out.cols(), 3);
    }

    // A positive budget for the empty partition gives zero rows and does not
    // disturb partition 2's draws.
    const Eigen::MatrixXd with = e.generate(budgets_of({2, 3, 4}), 1);
    const Eigen::MatrixXd without = e.generate(budgets_of({2, 0, 4}), 1);
    ASSERT_EQ(with.rows(), 9);
    EXPECT_TRUE(with.middleRows(2, 3).isZero(0.0));
    EXPECT_EQ(with.bottomRows(4), without.bottomRows(4));
    EXPECT_FALSE(with.bottomRows(4).isZero(0.0));
}

TEST(ExpanderGenerate, RejectsBudgetsThatDoNotFitThePartitions) {
    const Eigen::MatrixXd X = expander_test::correlated_gaussian(10, 14);
    Expander e = single_partition(X, pelm::Epanechnikov);
    EXPECT_THROW(e.generate(budgets_of({1, 1}), 0), std::invalid_argument);
    EXPECT_THROW(e.generate(budgets_of({-1}), 0), std::invalid_argument);
}

TEST(ExpanderGenerate, IdenticalPartitionsDrawDifferentRows) {
    const Eigen::MatrixXd half = expander_test::correlated_gaussian(20, 15);
    Eigen::MatrixXd X(40, 3);
    X << half, half;
    Eigen::VectorXi ids(40);
    for (int i = 0; i < 40; ++i) ids(i) = i < 20 ? 0 : 1;
    for (GenerationStrategy s : kDrawnStrategies) {
        Expander e;
        e.prepare(X, ids, {0, 1, 2}, {}, s, "auto", 1);
        const Eigen::MatrixXd out = e.generate(budgets_of({6, 6}), 3);
        EXPECT_NE(out.topRows(6), out.bottomRows(6)) << "strategy " << s;
    }
}

TEST(ExpanderGenerate, UndrawableRecordsFallBackToEpanechnikov) {
    // One point: no bandwidth factor, no copula tables, no second member.
    Eigen::MatrixXd one(1, 3);
    one << 0.5, -1.0, 2.0;
    const Eigen::MatrixXd expected = single_partition(one, pelm::Epanechnikov).generate(budgets_of({50}), 8);
    for (GenerationStrategy s : {pelm::MultivariateKDE, pelm::UnivariateCopula, pelm::SimplexMixup, pelm::Auto})
        EXPECT_EQ(single_partition(one, s).generate(budgets_of({50}), 8), expected) << "strategy " << s;

    // Two points still have no copula tables.
    Eigen::MatrixXd two(2, 3);
    two << 0.5, -1.0, 2.0,  //
        1.5, 0.0, -2.0;
    EXPECT_EQ(single_partition(two, pelm::UnivariateCopula).generate(budgets_of({50}), 8),
              single_partition(two, pelm::Epanechnikov).generate(budgets_of({50}), 8));
}

TEST(ExpanderGenerate, OnePointKernelsHaveTheirShapeAndScale) {
    Eigen::MatrixXd one(1, 2);
    one << 3.0, -4.0;
    const int N = 20000;

    // Epanechnikov with h = 1 and std 1e-4: e = (x - point) / 1e-4 lies in
    // [-1, 1] with variance 1/5 and P(|e| < 1/2) = 0.6875. Over 40000 values
    // the standard errors are 0.0011 and 0.0023; the tolerances are 4-5 of them
    // and reject the neighbouring rules (keeping V3 always: variance 1/3;
    // keeping the largest: variance 0.6).
    const Eigen::MatrixXd epa = single_partition(one, pelm::Epanechnikov).generate(budgets_of({N}), 21);
    const Eigen::ArrayXXd e = (epa.rowwise() - one.row(0)).array() / 1e-4;
    EXPECT_LE(e.abs().maxCoeff(), 1.0);
    EXPECT_NEAR(e.square().mean(), 0.2, 0.005);
    EXPECT_NEAR((e.abs() < 0.5).cast<double>().mean(), 0.6875, 0.01);

    // Bootstrap noise: 0.1 * 1e-4 * normal, within a few times 1e-5 of the point.
    const Eigen::MatrixXd boot = single_partition(one, pelm::BootstrapNoise).generate(budgets_of({N}), 22);
    const Eigen::ArrayXXd z = (boot.rowwise() - one.row(0)).array() / 1e-5;
    EXPECT_LT(z.abs().maxCoeff(), 6.0);
    EXPECT_NEAR(z.square().mean(), 1.0, 0.03);

    // Laplace with scale 1e-8: at most 1e-8 * |ln(2^-52 + 1e-15)| = 3.6e-7 away.
    const Eigen::MatrixXd lap = single_partition(one, pelm::Laplace).generate(budgets_of({N}), 23);
    EXPECT_LE((lap.rowwise() - one.row(0)).cwiseAbs().maxCoeff(), 3.6e-7);
}

TEST(ExpanderGenerate, MixupStaysOnTheSegmentBetweenItsMembers) {
    Eigen::MatrixXd two(2, 3);
    two << 1.0, 5.0, -2.0,  //
        3.0, -1.0, 0.0;
    const Eigen::MatrixXd out = single_partition(two, pelm::SimplexMixup).generate(budgets_of({2000}), 31);
    const Eigen::RowVector3d span = two.row(1) - two.row(0);
    for (Eigen::Index i = 0; i < out.rows(); ++i) {
        const Eigen::RowVector3d t = (out.row(i) - two.row(0)).cwiseQuotient(span);
        EXPECT_GE(t(0), 0.0);
        EXPECT_LE(t(0), 1.0);
        EXPECT_NEAR(t(1), t(0), 1e-12);
        EXPECT_NEAR(t(2), t(0), 1e-12);
    }
}

TEST(ExpanderGenerate, CopulaStaysInsideTheColumnRange) {
    const Eigen::MatrixXd X = expander_test::correlated_gaussian(12, 32);
    const Eigen::MatrixXd out = single_partition(X, pelm::UnivariateCopula).generate(budgets_of({5000}), 33);
    for (int k = 0; k < 3; ++k) {
        EXPECT_GE(out.col(k).minCoeff(), X.col(k).minCoeff());
        EXPECT_LE(out.col(k).maxCoeff(), X.col(k).maxCoeff());
    }
}

TEST(ExpanderGenerate, CopulaMarginalInverseInterpolatesTheTable) {
    const std::vector<double> probs{0.0, 0.25, 0.5, 1.0};
    const std::vector<double> q{-2.0, 0.0, 4.0, 6.0};
    EXPECT_EQ(pelm::copula_marginal_inverse(probs, q, -0.1), -2.0);
    EXPECT_EQ(pelm::copula_marginal_inverse(probs, q, 0.0), -2.0);
    EXPECT_NEAR(pelm::copula_marginal_inverse(probs, q, 0.125), -1.0, 1e-12);
    EXPECT_NEAR(pelm::copula_marginal_inverse(probs, q, 0.25), 0.0, 1e-12);
    EXPECT_NEAR(pelm::copula_marginal_inverse(probs, q, 0.375), 2.0, 1e-12);
    EXPECT_NEAR(pelm::copula_marginal_inverse(probs, q, 0.75), 5.0, 1e-12);
    EXPECT_EQ(pelm::copula_marginal_inverse(probs, q, 1.5), 6.0);
}

TEST(ExpanderGenerate, BinaryValuesFollowTheirFrequencies) {
    const pelm::BinaryDistribution dist{{0, 0.25}, {1, 0.75}};
    EXPECT_EQ(pelm::binary_value_at(dist, 0.0), 0);
    EXPECT_EQ(pelm::binary_value_at(dist, 0.25), 0);
    EXPECT_EQ(pelm::binary_value_at(dist, 0.2500001), 1);
    // Frequencies that round below 1 end on the last value.
    EXPECT_EQ(pelm::binary_value_at({{2, 0.3}, {5, 0.3}}, 0.9), 5);

    Eigen::MatrixXd X(4, 2);
    X << 0.1, 0,  //
        0.2, 1,   //
        0.3, 1,   //
        0.4, 1;
    Expander e;
    e.prepare(X, Eigen::VectorXi::Zero(4), {0}, {1}, pelm::Epanechnikov, "auto", 1);
    const Eigen::MatrixXd out = e.generate(budgets_of({8000}), 41);
    EXPECT_TRUE((out.col(1).array() == 0.0 || out.col(1).array() == 1.0).all());
    // Standard error sqrt(0.75 * 0.25 / 8000) = 0.0048; 0.02 is four of them.
    EXPECT_NEAR(out.col(1).mean(), 0.75, 0.02);
}

// Mean and variance of Q(u), u uniform on [0, 1], with Q linear between the
// evenly spaced table entries (the clamp to [1e-6, 0.999999] is negligible).
void table_moments(const std::vector<double>& q, double& mean, double& var) {
    const double w = 1.0 / static_cast<double>(q.size() - 1);
    double m1 = 0.0, m2 = 0.0;
    for (std::size_t t = 1; t < q.size(); ++t) {
        const double a = q[t - 1], b = q[t];
        m1 += w * (a + b) / 2.0;
        m2 += w * (a * a + a * b + b * b) / 3.0;
    }
    mean = m1;
    var = m2 - m1 * m1;
}

// The moments of each generator over a 30-point partition (3 correlated
// columns). Every generator is a mixture over the fitted record, so its exact
// mean and covariance follow from the points P (population moments m, S):
//   Epanechnikov  S + diag((std h)^2 / 5)     (kernel variance on [-1, 1] is 1/5)
//   MultivariateKDE  S + L L^T
//   BootstrapNoise   S + diag((0.1 std)^2)
//   SimplexMixup     2/3 S                    (E[(1-l)^2 + l^2] = 2/3)
//   Laplace          diag(2 scale^2), mean = loc (independent marginals)
//   UnivariateCopula mean and variance of the piecewise-linear tabulated
//                    marginal, correlation that of P
// With 20000 draws the standard error of a mean in units of its column spread
// is 0.007 and that of a covariance in correlation units at most 0.016 (0.010
// for Gaussian-like draws, 0.016 for Laplace's kurtosis of 6). The tolerances
// are 0.03 and 0.05, 3-5 standard errors. The copula's correlation only
// approximates that of P (a Gaussian dependence carried over 30-point ranks
// onto non-Gaussian interpolated marginals loses about 0.05), so its
// off-diagonal entries get 0.08. A wrong kernel or bandwidth moves some entry
// by 0.07 or more (Epanechnikov against bootstrap on the diagonal, 2/3 against
// 1 for mixup, doubled variance and no correlation for Laplace, independent
// columns for the copula).
TEST(ExpanderGenerate, DrawsMatchTheMomentsOfEachGenerator) {
    const Eigen::MatrixXd P = expander_test::correlated_gaussian(30, 51);
    Eigen::RowVectorXd m;
    Eigen::MatrixXd S;
    expander_test::moments(P, m, S);
    const int N = 20000;
    for (GenerationStrategy s : kDrawnStrategies) {
        const Expander e = single_partition(P, s);
        const PartitionKDEParams& r = e.params[0];
        Eigen::RowVectorXd mean = m;
        Eigen::MatrixXd cov = S;
        double offdiag_tol = 0.05;
        switch (s) {
            case pelm::Epanechnikov:
                for (int k = 0; k < 3; ++k) cov(k, k) += std::pow(r.feature_std[k] * r.scott_factor, 2) / 5.0;
                break;
            case pelm::MultivariateKDE:
                cov += r.kde_cholesky * r.kde_cholesky.transpose();
                break;
            case pelm::BootstrapNoise:
                for (int k = 0; k < 3; ++k) cov(k, k) += std::pow(0.1 * r.feature_std[k], 2);
                break;
            case pelm::SimplexMixup:
                cov *= 2.0 / 3.0;
                break;
            case pelm::Laplace:
                mean = r.laplace_loc.transpose();
                cov.setZero();
                for (int k = 0; k < 3; ++k) cov(k, k) = 2.0 * r.laplace_scale[k] * r.laplace_scale[k];
                break;
            case pelm::UnivariateCopula:
                for (int k = 0; k < 3; ++k) table_moments(r.copula_quantiles[k], mean(k), cov(k, k));
                for (int k = 0; k < 3; ++k)
                    for (int l = 0; l < 3; ++l)
                        if (k != l) cov(k, l) = S(k, l) / std::sqrt(S(k, k) * S(l, l)) * std::sqrt(cov(k, k) * cov(l, l));
                offdiag_tol = 0.08;
                break;
            default:
                break;
        }
        const Eigen::MatrixXd out = e.generate(budgets_of({N}), 1000 + s);
        Eigen::RowVectorXd got_mean;
        Eigen::MatrixXd got_cov;
        expander_test::moments(out, got_mean, got_cov);
        for (int k = 0; k < 3; ++k) {
            const double sd_k = std::sqrt(cov(k, k));
            EXPECT_NEAR(got_mean(k) / sd_k, mean(k) / sd_k, 0.03) << "strategy " << s << " column " << k;
            for (int l = 0; l < 3; ++l) {
                const double unit = sd_k * std::sqrt(cov(l, l));
                EXPECT_NEAR(got_cov(k, l) / unit, cov(k, l) / unit, k == l ? 0.05 : offdiag_tol)
                    << "strategy " << s << " entry " << k << "," << l;
            }
        }
    }
}

}  // namespace
