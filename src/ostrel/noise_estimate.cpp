#include "ostrel/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelm/sq_distances.h"

namespace ostrel {

namespace {

constexpr std::int64_t kMaxProbes = 500;

// Population variance (divisor n), sums in index order.
double population_variance(const Eigen::VectorXd& v) {
    const Eigen::Index n = v.size();
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += v(i);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double dv = v(i) - mean;
        ss += dv * dv;
    }
    return ss / static_cast<double>(n);
}

std::int64_t effective_neighbours(std::int64_t n, std::int64_t k) {
    if (n >= 120) return std::min({k, n - 1, n / 30});
    return std::min({k, std::int64_t{3}, n - 1});
}

// Every row when there are fewer than 500; otherwise the first 500 of a
// shuffle of all rows with MT19937 and the standard library's shuffle.
std::vector<int> probe_rows(Eigen::Index n, std::int32_t seed) {
    std::vector<int> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    if (n >= kMaxProbes) {
        std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
        std::shuffle(rows.begin(), rows.end(), rng);
        rows.resize(static_cast<std::size_t>(kMaxProbes));
    }
    return rows;
}

// D(i, j) = squared distance between probe i and row j, from one product:
// the product is scaled by -2, then the probe norms are added, then the row
// norms, and negatives are clamped to 0. Row-major so that each probe's
// distances are contiguous.
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

using RowMajorMap = Eigen::Map<RowMajorMatrix>;

// Writes into `scratch`, which only ever grows, so repeated calls of one fit
// reuse memory that is already mapped instead of faulting in a fresh block.
RowMajorMap probe_distances(const Eigen::MatrixXd& S, const Eigen::MatrixXd& X,
                            std::vector<double>& scratch) {
    const Eigen::VectorXd s_norm = pelm::row_squared_norms(S);
    const Eigen::VectorXd x_norm = pelm::row_squared_norms(X);
    const std::size_t cells = static_cast<std::size_t>(S.rows()) * static_cast<std::size_t>(X.rows());
    if (scratch.size() < cells) scratch.resize(cells);
    RowMajorMap D(scratch.data(), S.rows(), X.rows());
    D.noalias() = S * X.transpose();
    for (Eigen::Index i = 0; i < D.rows(); ++i) {
        double* row = D.row(i).data();
        const double si = s_norm(i);
        for (Eigen::Index j = 0; j < D.cols(); ++j) {
            const double dist = (row[j] * -2.0 + si) + x_norm(j);
            row[j] = dist < 0.0 ? 0.0 : dist;
        }
    }
    return D;
}

}  // namespace

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 std::int32_t k, std::int32_t seed) {
    std::vector<double> scratch;
    return estimate_noise_modulation(X, y, k, seed, scratch);
}

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 std::int32_t k, std::int32_t seed, std::vector<double>& scratch) {
    const Eigen::Index n = X.rows();
    if (y.size() != n)
        throw std::invalid_argument("estimate_noise_modulation: X has " + std::to_string(n) +
                                    " rows, y has " + std::to_string(y.size()) + " entries");

    const double v_y = population_variance(y);
    if (v_y < 1e-12) return 0.0;  // constant targets count as pure noise

    const std::int64_t k_e = effective_neighbours(n, k);
    if (k_e < 1) return 1.0;

    const std::vector<int> probes = probe_rows(n, seed);
    const Eigen::Index m = static_cast<Eigen::Index>(probes.size());
    Eigen::MatrixXd S(m, X.cols());
    for (Eigen::Index i = 0; i < m; ++i) S.row(i) = X.row(probes[static_cast<std::size_t>(i)]);
    const RowMajorMap D = probe_distances(S, X, scratch);

    // For each probe, bring the k_e + 1 nearest rows to the front in ascending
    // distance (a max-heap selection, later rows entering only when strictly
    // nearer), skip the probe itself and average the targets of the first k_e.
    const std::ptrdiff_t take = static_cast<std::ptrdiff_t>(k_e) + 1;
    std::vector<int> order(static_cast<std::size_t>(n));
    Eigen::VectorXd local(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const double* dist = D.row(i).data();
        const int probe = probes[static_cast<std::size_t>(i)];
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + take, order.end(),
                          [dist](int a, int b) { return dist[a] < dist[b]; });
        double sum = 0.0;
        std::int64_t count = 0;
        for (std::ptrdiff_t t = 0; t < take && count < k_e; ++t) {
            const int row = order[static_cast<std::size_t>(t)];
            if (row == probe) continue;
            sum += y(row);
            ++count;
        }
        local(i) = sum / static_cast<double>(count);
    }

    const double v_s = m == 1 ? 0.0 : population_variance(local);
    const double r = (v_s / v_y - 0.15) / 0.45;
    if (r >= 1.0 || std::isnan(r)) return 1.0;
    if (r <= 0.0) return 0.0;
    return r;
}

}  // namespace ostrel
