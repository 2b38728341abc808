#include "pelm/variance_ordered.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>

#include "pelm/lcg64.h"
#include "pelm/ordering.h"
#include "pelm/sq_distances.h"
#include "pelm/timing.h"

namespace pelm {

namespace {

constexpr double kShuffleRatio = 0.65;
constexpr std::int32_t kExactLimit = 400;
constexpr double kCoincident = 1e-15;  // squared distances at or below count as the same point

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Clock = std::chrono::system_clock;

double elapsed_ms(Clock::time_point from, Clock::time_point to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<double>(ns) / 1000000.0;
}

std::vector<std::int32_t> all_points(std::int32_t n) {
    std::vector<std::int32_t> points(static_cast<std::size_t>(n));
    std::iota(points.begin(), points.end(), 0);
    return points;
}

// Point numbers after `steps` Fisher-Yates steps of the shuffle generator
// started from `state`.
std::vector<std::int32_t> shuffled_points(std::int32_t n, std::uint64_t state, std::int32_t steps) {
    std::vector<std::int32_t> points = all_points(n);
    Lcg64 rng(state);
    lcg_shuffle_steps(points, rng, 0, static_cast<std::size_t>(steps));
    return points;
}

// Spread of the distances from a point to its k nearest distinct neighbours
// (population variance), 0 with fewer than two of them. `dist_row` holds the
// point's squared distances to all n points; `order` is scratch.
double neighbour_spread(const double* dist_row, std::int32_t n, std::int32_t k,
                        std::vector<std::int32_t>& order) {
    std::iota(order.begin(), order.end(), 0);
    // The first k+1 positions then hold the k+1 nearest points (equal distances
    // by point number, NaN last) in the arrangement the selection leaves; the
    // point itself and exact duplicates among them are skipped below.
    if (k + 1 < n) std::nth_element(order.begin(), order.begin() + k, order.end(), ascending_by(dist_row));
    double sum = 0.0, sum_sq = 0.0;
    std::int32_t counted = 0;
    for (std::int32_t pos = 0; pos <= k && counted < k; ++pos) {
        const double d2 = dist_row[order[static_cast<std::size_t>(pos)]];
        if (d2 > kCoincident) {
            const double dist = std::sqrt(d2);
            sum += dist;
            sum_sq += dist * dist;
            ++counted;
        }
    }
    if (counted <= 1) return 0.0;
    const double mean = sum / counted;
    return sum_sq / counted - mean * mean;
}

std::vector<std::int32_t> score_exactly(const Eigen::MatrixXd& X, std::int32_t budget,
                                        std::int32_t k) {
    const std::int32_t n = static_cast<std::int32_t>(X.rows());

    const Clock::time_point t0 = Clock::now();
    RowMajorMatrix dist;  // one Gram product; row i holds D(i, .)
    squared_distances_into(X, X, dist);
    const Clock::time_point t1 = Clock::now();

    std::vector<double> score(static_cast<std::size_t>(n));
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        score[static_cast<std::size_t>(i)] = neighbour_spread(dist.row(i).data(), n, k, order);
    const Clock::time_point t2 = Clock::now();

    std::vector<std::int32_t> ranked = all_points(n);
    // Min-heap of the first `budget` points by score; a later point replaces
    // the top only when its score is strictly larger; then the heap is sorted.
    // Ties keep the order that heap leaves, which is part of the result.
    std::partial_sort(ranked.begin(), ranked.begin() + budget, ranked.end(),
                      descending_by_value_only(score));
    ranked.resize(static_cast<std::size_t>(budget));
    const Clock::time_point t3 = Clock::now();

    if (variance_ordered_timing_enabled()) {
        std::printf("  VO n=%d budget=%d: gemm=%.2fms loop=%.2fms sort=%.2fms\n", n, budget,
                    elapsed_ms(t0, t1), elapsed_ms(t1, t2), elapsed_ms(t2, t3));
        std::fflush(stdout);
    }
    return ranked;
}

}  // namespace

namespace {

// The selection over n points whose coordinates come from `all_rows()` (every
// point, in point order) or `some_rows(positions)` (the listed points, in list
// order); each is only asked for when scoring needs coordinates.
template <typename AllRows, typename SomeRows>
std::vector<std::int32_t> select_points(std::int32_t n, std::int32_t budget, std::int32_t k,
                                        const AllRows& all_rows, const SomeRows& some_rows) {
    if (budget < 0 || k < 0)
        throw std::invalid_argument("variance_ordered: budget and k must be non-negative, got " +
                                    std::to_string(budget) + " and " + std::to_string(k) +
                                    " for " + std::to_string(n) + " points");
    if (budget >= n) return all_points(n);

    const std::uint64_t n64 = static_cast<std::uint64_t>(n);
    if (static_cast<double>(budget) / static_cast<double>(n) >= kShuffleRatio) {
        const std::uint64_t state = (n64 * kLcgMultiplier + static_cast<std::uint64_t>(budget)) | 1u;
        std::vector<std::int32_t> points = shuffled_points(n, state, budget);
        points.resize(static_cast<std::size_t>(budget));
        return points;
    }

    const std::int32_t k_eff = std::min(k, n - 1);
    if (n <= kExactLimit) return score_exactly(all_rows(), budget, k_eff);

    // Large partition: score a 400-point subsample, or skip scoring entirely
    // when the budget alone fills 400 points.
    const std::int32_t steps = budget >= kExactLimit ? budget : kExactLimit;
    std::vector<std::int32_t> points = shuffled_points(n, n64 | 1u, steps);
    if (budget >= kExactLimit) {
        points.resize(static_cast<std::size_t>(budget));
        return points;
    }
    const std::vector<std::int32_t> sample(points.begin(), points.begin() + kExactLimit);
    std::vector<std::int32_t> chosen = variance_ordered(some_rows(sample), budget, k_eff);
    for (std::int32_t& r : chosen) r = points[static_cast<std::size_t>(r)];
    return chosen;
}

// Rows rows[positions[i]] of X, column by column.
Eigen::MatrixXd gather(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& rows,
                       const std::vector<std::int32_t>* positions) {
    const std::size_t count = positions ? positions->size() : rows.size();
    Eigen::MatrixXd out(static_cast<Eigen::Index>(count), X.cols());
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        const double* from = X.data() + c * X.rows();
        double* to = out.data() + c * out.rows();
        for (std::size_t i = 0; i < count; ++i)
            to[i] = from[rows[positions ? static_cast<std::size_t>((*positions)[i]) : i]];
    }
    return out;
}

}  // namespace

std::vector<std::int32_t> variance_ordered(const Eigen::MatrixXd& X, std::int32_t budget,
                                           std::int32_t k) {
    const std::int32_t n = static_cast<std::int32_t>(X.rows());
    return select_points(
        n, budget, k, [&X]() -> const Eigen::MatrixXd& { return X; },
        [&X](const std::vector<std::int32_t>& positions) {
            Eigen::MatrixXd sub(static_cast<Eigen::Index>(positions.size()), X.cols());
            for (std::size_t r = 0; r < positions.size(); ++r)
                sub.row(static_cast<Eigen::Index>(r)) = X.row(positions[r]);
            return sub;
        });
}

std::vector<std::int32_t> variance_ordered_of_rows(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& rows,
                                                   std::int32_t budget, std::int32_t k) {
    const std::int32_t n = static_cast<std::int32_t>(rows.size());
    return select_points(
        n, budget, k, [&X, &rows]() { return gather(X, rows, nullptr); },
        [&X, &rows](const std::vector<std::int32_t>& positions) { return gather(X, rows, &positions); });
}

}  // namespace pelm
