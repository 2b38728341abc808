/*
 * Turns a fitted partition record into rows of continuous values, and a frequency table into
 * single binary values. draw_continuous_block picks the kernel from the record's strategy. Some
 * kernels perturb or blend stored member rows, while the copula and Laplace kernels rebuild values
 * from fitted marginals alone. Randomness comes only from the generator passed in, so the number
 * and order of draws are part of the result: one extra draw shifts everything after it.
 */
#include "pelm/expander_draw.h"

#include <algorithm>
#include <cmath>

namespace pelm {

namespace {

constexpr double kBootstrapNoise = 0.1;
// These bounds keep the copula's u strictly between 0 and 1 even where erf rounds to -1 or 1.
constexpr double kCopulaMinU = 1e-6;
constexpr double kCopulaMaxU = 0.999999;

std::int64_t random_member(const PartitionKDEParams& r, Pcg64& rng) {
    return rng.uniform_int(0, static_cast<std::int64_t>(r.n_samples) - 1);
}

double symmetric_uniform(Pcg64& rng) { return 2.0 * rng.uniform() - 1.0; }

// out = L * z, each entry summed over the columns of L in order.
void lower_times(const Eigen::MatrixXd& L, const Eigen::VectorXd& z, Eigen::VectorXd& out) {
    // Sums whole rows, so L must hold real zeros above its diagonal. out must already have c
    // entries and must not be z, which is still read after out(k) is written.
    const Eigen::Index c = L.rows();
    for (Eigen::Index k = 0; k < c; ++k) {
        double acc = 0.0;
        for (Eigen::Index j = 0; j < c; ++j) acc += L(k, j) * z(j);
        out(k) = acc;
    }
}

}  // namespace

void draw_continuous_block(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                           DrawBlock& T) {
    // Each guard tests for what its kernel would index; a failed guard breaks out to the
    // Epanechnikov call below, which needs only the points, feature_std and scott_factor.
    switch (r.strategy) {
        case MultivariateKDE:
            if (r.kde_cholesky.rows() > 0) return draw_multivariate_kde(r, rng, normals, T);
            break;
        case BootstrapNoise:
            return draw_bootstrap_noise(r, rng, normals, T);
        case UnivariateCopula:
            if (!r.copula_quantiles.empty()) return draw_univariate_copula(r, rng, normals, T);
            break;
        case SimplexMixup:
            // With a single member a mixup could only repeat that row.
            if (r.n_samples >= 2) return draw_simplex_mixup(r, rng, T);
            break;
        case Laplace:
            return draw_laplace(r, rng, T);
        case Epanechnikov:
        case Auto:
            break;
    }
    draw_epanechnikov(r, rng, T);
}

void draw_epanechnikov(const PartitionKDEParams& r, Pcg64& rng, DrawBlock& T) {
    const Eigen::Index c = T.cols();
    for (Eigen::Index i = 0; i < T.rows(); ++i) {
        // One member serves the whole row, so values that occurred together stay together before
        // noise is added.
        const std::int64_t m = random_member(r, rng);
        for (Eigen::Index k = 0; k < c; ++k) {
            const double v1 = symmetric_uniform(rng);
            const double v2 = symmetric_uniform(rng);
            const double v3 = symmetric_uniform(rng);
            const double a3 = std::fabs(v3);
            // For (v1, v2, v3) = (0.2, -0.5, 0.9) the third is largest in magnitude and e = -0.5;
            // with v3 = 0.3 instead, e = 0.3.
            const double e = (a3 >= std::fabs(v2) && a3 >= std::fabs(v1)) ? v2 : v3;
            T(i, k) = r.points(m, k) + e * r.feature_std[static_cast<std::size_t>(k)] * r.scott_factor;
        }
    }
}

void draw_multivariate_kde(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                           DrawBlock& T) {
    const Eigen::Index c = T.cols();
    Eigen::VectorXd z(c), offset(c);
    for (Eigen::Index i = 0; i < T.rows(); ++i) {
        const std::int64_t m = random_member(r, rng);
        for (Eigen::Index k = 0; k < c; ++k) z(k) = normals.next(rng);
        lower_times(r.kde_cholesky, z, offset);
        for (Eigen::Index k = 0; k < c; ++k) T(i, k) = r.points(m, k) + offset(k);
    }
}

void draw_bootstrap_noise(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                          DrawBlock& T) {
    const Eigen::Index c = T.cols();
    for (Eigen::Index i = 0; i < T.rows(); ++i) {
        const std::int64_t m = random_member(r, rng);
        for (Eigen::Index k = 0; k < c; ++k) {
            // scott_factor is not used here, so the noise does not narrow as the partition grows.
            T(i, k) = r.points(m, k) +
                      kBootstrapNoise * r.feature_std[static_cast<std::size_t>(k)] * normals.next(rng);
        }
    }
}

void draw_univariate_copula(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                            DrawBlock& T) {
    const Eigen::Index c = T.cols();
    const double root2 = std::sqrt(2.0);
    Eigen::VectorXd z(c), w(c);
    for (Eigen::Index i = 0; i < T.rows(); ++i) {
        for (Eigen::Index k = 0; k < c; ++k) z(k) = normals.next(rng);
        lower_times(r.copula_cholesky, z, w);
        for (Eigen::Index k = 0; k < c; ++k) {
            // The normal distribution function written through erf: w = 0 gives u = 0.5, the
            // middle of the column's table.
            double u = (1.0 + std::erf(w(k) / root2)) / 2.0;
            u = std::min(std::max(u, kCopulaMinU), kCopulaMaxU);
            const std::size_t col = static_cast<std::size_t>(k);
            T(i, k) = copula_marginal_inverse(r.copula_probs[col], r.copula_quantiles[col], u);
        }
    }
}

void draw_simplex_mixup(const PartitionKDEParams& r, Pcg64& rng, DrawBlock& T) {
    const Eigen::Index c = T.cols();
    for (Eigen::Index i = 0; i < T.rows(); ++i) {
        const std::int64_t a = random_member(r, rng);
        const std::int64_t a2 = random_member(r, rng);
        // A single lambda for all columns puts the row on the straight line between the two
        // members; if both are the same member, it is reproduced.
        const double lambda = rng.uniform();
        for (Eigen::Index k = 0; k < c; ++k)
            T(i, k) = r.points(a, k) + lambda * (r.points(a2, k) - r.points(a, k));
    }
}

void draw_laplace(const PartitionKDEParams& r, Pcg64& rng, DrawBlock& T) {
    const Eigen::Index c = T.cols();
    for (Eigen::Index i = 0; i < T.rows(); ++i) {
        for (Eigen::Index k = 0; k < c; ++k) {
            const double U = rng.uniform();
            const double scale = r.laplace_scale[static_cast<std::size_t>(k)];
            // U = 0.25 gives loc + scale * log(0.5), about loc - 0.69 * scale, and U = 0.75
            // mirrors it above loc. The 1e-15 keeps the logarithm finite at U = 0.
            const double sigma = U > 0.5 ? -scale : scale;
            T(i, k) = r.laplace_loc(k) + sigma * std::log(1.0 - 2.0 * std::fabs(U - 0.5) + 1e-15);
        }
    }
}

double copula_marginal_inverse(const std::vector<double>& probs,
                               const std::vector<double>& quantiles, double u) {
    // With probs {0, 0.5, 1}, quantiles {10, 20, 40} and u = 0.75, j is 2 and the result is 20 +
    // 0.5 * 20 = 30. Both tables must have the same length.
    const std::size_t j =
        static_cast<std::size_t>(std::lower_bound(probs.begin(), probs.end(), u) - probs.begin());
    if (j == 0) return quantiles.front();
    if (j >= probs.size()) return quantiles.back();
    return quantiles[j - 1] +
           (u - probs[j - 1]) / (probs[j] - probs[j - 1] + 1e-15) * (quantiles[j] - quantiles[j - 1]);
}

std::int32_t binary_value_at(const BinaryDistribution& dist, double U) {
    double running = 0.0;
    for (const auto& [value, frequency] : dist) {
        running += frequency;
        if (running >= U) return value;
    }
    // Reached when rounding leaves the frequency sum slightly below 1 and U falls in the gap.
    return dist.back().first;
}

}  // namespace pelm
