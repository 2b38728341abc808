#include "pelm/partition_targets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelm/column_products.h"
#include "pelm/stats.h"

namespace pelm {

Eigen::VectorXd zscore(const Eigen::VectorXd& v) {
    const MeanSpread ms = population_mean_spread(v);
    Eigen::VectorXd out(v.size());
    for (Eigen::Index i = 0; i < v.size(); ++i) out(i) = (v(i) - ms.mean) / ms.spread;
    return out;
}

Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& Z) {
    const Eigen::Index d = Z.cols();
    Eigen::VectorXd acc = Eigen::VectorXd::Zero(Z.rows());
    Eigen::VectorXd prod(Z.rows());
    for (Eigen::Index i = 0; i < d; ++i) {
        for (Eigen::Index j = i + 1; j < d; ++j) {
            column_product_into(Z, i, j, prod);
            add_zscored(prod, acc);
        }
    }
    return zscore(acc);
}

Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& Z) {
    Eigen::VectorXd r = Eigen::VectorXd::Zero(Z.rows());
    for (Eigen::Index j = 0; j < Z.cols(); ++j)
        for (Eigen::Index i = 0; i < Z.rows(); ++i) r(i) += Z(i, j);
    return zscore(r);
}

Eigen::VectorXd compute_dorn_target(const Eigen::MatrixXd& Z) {
    const Eigen::Index n = Z.rows();
    Eigen::VectorXd a = Eigen::VectorXd::Zero(n), q = Eigen::VectorXd::Zero(n);
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const double z = Z(i, j);
            a(i) += std::abs(z);
            q(i) += z * z;
        }
    }
    Eigen::VectorXd t(n);
    for (Eigen::Index i = 0; i < n; ++i) t(i) = (a(i) * a(i) - q(i)) * 0.5;
    return zscore(t);
}

Eigen::VectorXd compute_pyramid_target(const Eigen::MatrixXd& Z) {
    const Eigen::Index n = Z.rows();
    Eigen::VectorXd s = Eigen::VectorXd::Zero(n), a = Eigen::VectorXd::Zero(n);
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const double z = Z(i, j);
            s(i) += z;
            a(i) += std::abs(z);
        }
    }
    Eigen::VectorXd t(n);
    for (Eigen::Index i = 0; i < n; ++i) t(i) = std::abs(s(i)) - a(i);
    return zscore(t);
}

namespace {

// Median by rank: element n/2 for odd n, the mean of ranks n/2 - 1 and n/2
// for even n. Needs n >= 1. NaN ranks after every number: the selection then
// stays a strict weak ordering (a NaN label must not send it past the ends)
// and finite inputs get the same median as under plain "<".
bool rank_before(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

double median_of(const Eigen::VectorXd& u) {
    std::vector<double> w(u.data(), u.data() + u.size());
    const std::size_t n = w.size();
    const std::size_t mid = n / 2;
    std::nth_element(w.begin(), w.begin() + mid, w.end(), rank_before);
    const double upper = w[mid];
    if (n % 2 == 1) return upper;
    // After the selection every element before `mid` ranks at or before upper;
    // the last of them is the element of rank mid - 1.
    const double lower = *std::max_element(w.begin(), w.begin() + mid, rank_before);
    return (lower + upper) / 2.0;
}

}  // namespace

Eigen::VectorXd blend_target(const Eigen::VectorXd& geom, const Eigen::VectorXd& y, double alpha,
                             bool cross_term) {
    const Eigen::Index n = y.size();
    if (geom.size() != n)
        throw std::invalid_argument("blend_target: geometry target has " +
                                    std::to_string(geom.size()) + " entries, label has " +
                                    std::to_string(n));
    if (n == 0) throw std::invalid_argument("blend_target: needs at least 1 row, got 0");

    // Label normalised to [0, 1]; a label without range normalises to zeros.
    constexpr double kMinRange = 1e-8;
    const double lo = y.minCoeff();
    const double range = y.maxCoeff() - lo;
    Eigen::VectorXd u(n);
    for (Eigen::Index i = 0; i < n; ++i) u(i) = range < kMinRange ? 0.0 : (y(i) - lo) / range;

    const double med = median_of(u);
    Eigen::VectorXd dev(n);
    for (Eigen::Index i = 0; i < n; ++i) dev(i) = std::abs(u(i) - med);

    const Eigen::VectorXd zd = zscore(dev);
    const Eigen::VectorXd zg = zscore(geom);
    Eigen::VectorXd b(n);
    for (Eigen::Index i = 0; i < n; ++i) b(i) = alpha * zd(i) + (1.0 - alpha) * zg(i);
    if (cross_term) {
        const Eigen::VectorXd zc = zscore(zd.cwiseProduct(zg));
        for (Eigen::Index i = 0; i < n; ++i) b(i) = b(i) + alpha * zc(i);
    }
    return zscore(b);
}

}  // namespace pelm
