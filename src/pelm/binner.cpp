#include "pelm/binner.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "pelm/parallel.h"

namespace pelm {

namespace {

// Codes one column value against continuous edges e0 .. ek: the number of edges
// at or below x, minus one, clamped to the k bins.
inline std::uint8_t continuous_code(const std::vector<double>& e, double x) {
    const auto t = std::upper_bound(e.begin(), e.end(), x) - e.begin();
    const std::ptrdiff_t last_bin = static_cast<std::ptrdiff_t>(e.size()) - 2;
    std::ptrdiff_t code = t - 1;
    if (code > last_bin) code = last_bin;
    if (code < 0) code = 0;
    return static_cast<std::uint8_t>(code);
}

}  // namespace

std::vector<bool> Binner::fit(const Eigen::MatrixXd& X, std::int32_t bins) {
    if (bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (bins > kMaxBins) {
        throw std::invalid_argument("n_bins must be <= 256 (bin codes are one byte), got " +
                                    std::to_string(bins));
    }
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (n < 1) {
        throw std::invalid_argument("Binner needs at least 1 row, got 0 rows and " +
                                    std::to_string(d) + " columns");
    }
    // A NaN breaks the ordering every edge depends on.
    for (Eigen::Index j = 0; j < d; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            if (std::isnan(X(i, j))) {
                throw std::invalid_argument("Binner: X contains NaN at row " + std::to_string(i) +
                                            ", column " + std::to_string(j));
            }
        }
    }

    std::vector<std::vector<double>> new_edges(static_cast<std::size_t>(d));
    // One flag per column in its own byte (a vector<bool> would share words
    // between the column tasks).
    std::vector<char> binary_flag(static_cast<std::size_t>(d), 0);

    // Columns are independent: one task each on the engine's threads.
    parallel_for(d, [&](std::int64_t column) {
        const Eigen::Index j = static_cast<Eigen::Index>(column);
        std::vector<double> sorted(static_cast<std::size_t>(n));
        const double* col = X.data() + j * n;
        std::copy(col, col + n, sorted.begin());
        std::sort(sorted.begin(), sorted.end());
        const double lo = sorted.front();
        const double hi = sorted.back();
        std::vector<double>& e = new_edges[static_cast<std::size_t>(j)];

        // Number of distinct values (exact equality).
        std::size_t u = 1;
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            if (sorted[i] != sorted[i - 1]) ++u;
        }
        if (u <= 2) {
            binary_flag[static_cast<std::size_t>(j)] = 1;
            e = {lo, hi};
            return;
        }

        // Order statistics of the full (sorted) column at evenly spaced ranks.
        const std::int64_t z = std::min<std::int64_t>(static_cast<std::int64_t>(u), bins);
        const double span = static_cast<double>(n - 1);
        e.reserve(static_cast<std::size_t>(z + 1));
        for (std::int64_t q = 0; q <= z; ++q) {
            const double pos = std::round(static_cast<double>(q) / static_cast<double>(z) * span);
            Eigen::Index p = static_cast<Eigen::Index>(pos);
            p = std::clamp<Eigen::Index>(p, 0, n - 1);
            const double candidate = sorted[static_cast<std::size_t>(p)];
            // Coinciding quantiles collapse into one edge (absolute tolerance).
            if (e.empty() || candidate > e.back() + 1e-15) e.push_back(candidate);
        }
        if (e.size() < 2) e = {lo, hi};
    });
    std::vector<bool> binary(binary_flag.begin(), binary_flag.end());

    n_bins = bins;
    edges = std::move(new_edges);
    is_binary = std::move(binary);
    fitted = true;
    return is_binary;
}

BinCodes Binner::transform(const Eigen::MatrixXd& X) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    const Eigen::Index d = static_cast<Eigen::Index>(edges.size());
    if (X.cols() != d) {
        throw std::invalid_argument("Binner::transform: X has " + std::to_string(X.cols()) +
                                    " columns, the binner was fitted on " + std::to_string(d));
    }
    const Eigen::Index n = X.rows();
    BinCodes codes(n, d);
    // Rows in blocks on the engine's threads; each block codes all columns.
    constexpr Eigen::Index kBlock = 8192;
    parallel_for((n + kBlock - 1) / kBlock, [&](std::int64_t block) {
        const Eigen::Index start = static_cast<Eigen::Index>(block) * kBlock;
        const Eigen::Index stop = std::min(n, start + kBlock);
        for (Eigen::Index j = 0; j < d; ++j) {
            const std::vector<double>& e = edges[static_cast<std::size_t>(j)];
            const double* col = X.data() + j * n;
            if (is_binary[static_cast<std::size_t>(j)]) {
                const double mid = (e[0] + e[1]) * 0.5;
                for (Eigen::Index i = start; i < stop; ++i) codes(i, j) = mid < col[i] ? 1 : 0;
            } else {
                for (Eigen::Index i = start; i < stop; ++i) codes(i, j) = continuous_code(e, col[i]);
            }
        }
    });
    return codes;
}

double Binner::get_threshold(std::int32_t feature, std::int32_t bin) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (feature < 0 || static_cast<std::size_t>(feature) >= edges.size()) {
        throw std::out_of_range("feature out of range");
    }
    const std::vector<double>& e = edges[static_cast<std::size_t>(feature)];
    if (bin < 0 || static_cast<std::size_t>(bin) + 2 > e.size()) {
        throw std::out_of_range("bin out of range");
    }
    return 0.5 * (e[static_cast<std::size_t>(bin)] + e[static_cast<std::size_t>(bin) + 1]);
}

}  // namespace pelm
