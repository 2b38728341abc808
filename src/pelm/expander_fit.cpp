/*
 * Computes the statistics that the drawing kernels consume: spreads, Laplace marginals, covariance
 * factors, marginal tables and value frequencies. The copula is fitted in two independent halves:
 * fit_copula_tables records each column's own distribution, while normal_score_correlation records
 * only how the columns' ranks move together, and its result goes through floored_cholesky. Small
 * floors keep constant or collinear columns usable. The functions hold no state and leave minimum
 * row counts to the caller.
 */
#include "pelm/expander_fit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace pelm {

namespace {

constexpr double kVarianceFloor = 1e-8;
constexpr double kEigenvalueFloor = 1e-6;
constexpr double kMinLaplaceScale = 1e-8;
// For normally distributed data, the median absolute deviation times this factor estimates the
// standard deviation.
constexpr double kMadToSigma = 1.4826;

// Column means with the sum taken in row order.
Eigen::RowVectorXd column_means(const Eigen::MatrixXd& points) {
    const Eigen::Index n = points.rows();
    Eigen::RowVectorXd means(points.cols());
    for (Eigen::Index j = 0; j < points.cols(); ++j) {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) sum += points(i, j);
        means(j) = sum / static_cast<double>(n);
    }
    return means;
}

// The value at position floor(n/2) of v in ascending order (upper median).
double upper_median(std::vector<double>& v) {
    // Four values {1, 2, 3, 4} give index 2, so 3. nth_element reorders v, so callers cannot rely
    // on its order afterwards, and v must not be empty.
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

std::vector<double> column_feature_std(const Eigen::MatrixXd& points) {
    const Eigen::Index n = points.rows();
    const Eigen::RowVectorXd means = column_means(points);
    std::vector<double> out(static_cast<std::size_t>(points.cols()));
    for (Eigen::Index j = 0; j < points.cols(); ++j) {
        double ss = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double d = points(i, j) - means(j);
            ss += d * d;
        }
        // Dividing by n rather than n - 1 keeps a single-row partition defined. A constant column
        // comes out as sqrt(1e-8) = 1e-4 instead of zero, so its draws still vary slightly.
        out[static_cast<std::size_t>(j)] = std::sqrt(ss / static_cast<double>(n) + kVarianceFloor);
    }
    return out;
}

void fit_laplace_marginals(const Eigen::MatrixXd& points, Eigen::VectorXd& loc,
                           std::vector<double>& scale) {
    const Eigen::Index n = points.rows();
    loc = column_means(points).transpose();
    scale.assign(static_cast<std::size_t>(points.cols()), 0.0);
    std::vector<double> column(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < points.cols(); ++j) {
        for (Eigen::Index i = 0; i < n; ++i) column[static_cast<std::size_t>(i)] = points(i, j);
        const double median = upper_median(column);
        // Refilled from points because upper_median has shuffled the buffer. For 1, 2, 3, 4, 100
        // the median is 3, the deviations are 2, 1, 0, 1, 97 and their median is 1, so the outlier
        // does not widen the scale.
        for (Eigen::Index i = 0; i < n; ++i)
            column[static_cast<std::size_t>(i)] = std::fabs(points(i, j) - median);
        const double s = kMadToSigma * upper_median(column);
        // The deviation median is zero whenever more than half of a column's values are equal; the
        // floor keeps the scale positive then.
        scale[static_cast<std::size_t>(j)] = s < kMinLaplaceScale ? kMinLaplaceScale : s;
    }
}

Eigen::MatrixXd sample_covariance(const Eigen::MatrixXd& points) {
    const Eigen::MatrixXd centred = points.rowwise() - column_means(points);
    return (centred.transpose() * centred) / static_cast<double>(points.rows() - 1);
}

// Raises small or negative eigenvalues to the floor and rebuilds the matrix, so that dependent
// columns can still be factored. For S = [[1, 1], [1, 1]] the eigenvalues 2 and 0 become 2 and
// 1e-6. On failure L is left untouched and the caller installs its own diagonal.
bool floored_cholesky(const Eigen::MatrixXd& S, Eigen::MatrixXd& L) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(S);
    Eigen::VectorXd lambda = eig.eigenvalues();
    for (Eigen::Index i = 0; i < lambda.size(); ++i)
        if (lambda(i) < kEigenvalueFloor) lambda(i) = kEigenvalueFloor;
    const Eigen::MatrixXd& V = eig.eigenvectors();
    const Eigen::MatrixXd rebuilt = V * lambda.asDiagonal() * V.transpose();
    Eigen::LLT<Eigen::MatrixXd> llt(rebuilt);
    if (llt.info() != Eigen::Success) return false;
    // Assigning the triangular view to a dense matrix writes zeros above the diagonal, which the
    // drawing code needs because it sums full rows.
    L = llt.matrixL();
    return true;
}

// Closed-form approximation of the inverse normal distribution function, by way of the inverse of
// erf at 2u - 1. At u = 0.5 both y and l are 0 and the score is exactly 0.
double winitzki_normal_score(double u) {
    constexpr double kA = 0.147;
    constexpr double kTwoOverPiA = 4.330746750799873;  // 2 / (pi * 0.147)
    // Keeps 1 - y * y above zero, so the logarithm below stays finite.
    u = std::min(std::max(u, 1e-12), 0.999999999999);
    const double y = 2.0 * u - 1.0;
    const double l = std::log(1.0 - y * y);
    const double A = kTwoOverPiA + l / 2.0;
    // The formula sees y only squared and yields a magnitude; the sign is put back here.
    const double s = y >= 0.0 ? 1.0 : -1.0;
    return s * std::sqrt(2.0) * std::sqrt(std::sqrt(A * A - l / kA) - A);
}

void fit_copula_tables(const Eigen::MatrixXd& points, std::vector<std::vector<double>>& quantiles,
                       std::vector<std::vector<double>>& probs) {
    const Eigen::Index n = points.rows();
    const std::size_t c = static_cast<std::size_t>(points.cols());
    quantiles.assign(c, std::vector<double>(kCopulaTableSize));
    probs.assign(c, std::vector<double>(kCopulaTableSize));
    std::vector<double> v(static_cast<std::size_t>(n));
    const double last = static_cast<double>(kCopulaTableSize - 1);
    for (std::size_t j = 0; j < c; ++j) {
        for (Eigen::Index i = 0; i < n; ++i)
            v[static_cast<std::size_t>(i)] = points(i, static_cast<Eigen::Index>(j));
        std::sort(v.begin(), v.end());
        for (int t = 0; t < kCopulaTableSize; ++t) {
            // p runs from 0 to 1 inclusive, so each table spans the column's smallest to largest
            // value.
            const double p = static_cast<double>(t) / last;
            const double pos = static_cast<double>(n - 1) * p;
            // At p = 1, pos is n - 1 and i + 1 would run past the end; the cap gives i = n - 2
            // with weight 1, which is the maximum. This needs n >= 2. A pos of 1.2 takes v[1] plus
            // 0.2 of the step to v[2].
            const Eigen::Index i = std::min(static_cast<Eigen::Index>(std::floor(pos)), n - 2);
            const double lo = v[static_cast<std::size_t>(i)];
            const double hi = v[static_cast<std::size_t>(i + 1)];
            quantiles[j][static_cast<std::size_t>(t)] = lo + (pos - static_cast<double>(i)) * (hi - lo);
            probs[j][static_cast<std::size_t>(t)] = p;
        }
    }
}

Eigen::MatrixXd normal_score_correlation(const Eigen::MatrixXd& points) {
    const Eigen::Index n = points.rows();
    const Eigen::Index c = points.cols();
    Eigen::MatrixXd scores(n, c);
    std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < c; ++j) {
        std::iota(order.begin(), order.end(), Eigen::Index{0});
        // Stability gives tied values consecutive ranks in row order, so the scores are
        // reproducible.
        std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
            return points(a, j) < points(b, j);
        });
        for (Eigen::Index r = 0; r < n; ++r) {
            // Dividing by n + 1 keeps u inside (0, 1): three rows give 0.25, 0.5 and 0.75.
            const double u = static_cast<double>(r + 1) / static_cast<double>(n + 1);
            scores(order[static_cast<std::size_t>(r)], j) = winitzki_normal_score(u);
        }
    }
    const Eigen::MatrixXd K = sample_covariance(scores);
    Eigen::MatrixXd R(c, c);
    for (Eigen::Index i = 0; i < c; ++i) {
        for (Eigen::Index j = 0; j < c; ++j) {
            R(i, j) = K(i, j) / (std::sqrt(K(i, i)) * std::sqrt(K(j, j)) + 1e-8);
        }
    }
    // The 1e-8 in the divisor leaves the diagonal slightly below 1, so it is set exactly.
    for (Eigen::Index j = 0; j < c; ++j) R(j, j) = 1.0;
    return R;
}

std::vector<BinaryDistribution> binary_distributions(const Eigen::MatrixXd& binary_values) {
    const Eigen::Index n = binary_values.rows();
    std::vector<BinaryDistribution> out;
    out.reserve(static_cast<std::size_t>(binary_values.cols()));
    for (Eigen::Index k = 0; k < binary_values.cols(); ++k) {
        std::map<std::int32_t, std::int64_t> counts;  // ascending by value
        // lround sends halves away from zero, so 0.5 counts as 1 and 0.4 as 0.
        for (Eigen::Index i = 0; i < n; ++i)
            ++counts[static_cast<std::int32_t>(std::lround(binary_values(i, k)))];
        BinaryDistribution dist;
        dist.reserve(counts.size());
        // The ascending order carries over into dist, and binary_value_at accumulates in that
        // order, so it decides which value a given uniform maps to.
        for (const auto& [value, count] : counts)
            dist.emplace_back(value, static_cast<double>(count) / static_cast<double>(n));
        out.push_back(std::move(dist));
    }
    return out;
}

}  // namespace pelm
