/*
 * Picks a spread-out subset of a matrix's rows by greedy selection on squared Euclidean distance.
 * The two wrappers check the budget, return every row when the budget covers them all, and
 * otherwise compute a central start row and hand it to the shared loop. That loop keeps one
 * running array, the squared distance from each row to its nearest pick, and refreshes it after
 * each pick. No random numbers are used, and ties in the scans go to the earliest position.
 */
#include "pelm/farthest_point.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "pelm/ordering.h"

namespace pelm {

namespace {

// Up to this size all pairs are measured, at most 200 * 199 / 2 = 19900. Above it only the
// candidates are paired, and once floor(sqrt(n)) exceeds 30 their pair count grows about as n / 2
// instead of n * n / 2.
constexpr std::int32_t kExactMedoidLimit = 200;
constexpr std::int32_t kMinMedoidCandidates = 30;

void check_budget(const char* who, std::int32_t budget, Eigen::Index n) {
    if (budget < 0)
        throw std::invalid_argument(std::string(who) + ": budget must be non-negative, got " +
                                    std::to_string(budget) + " for " + std::to_string(n) +
                                    " points");
}

std::vector<std::int32_t> all_points(Eigen::Index n) {
    std::vector<std::int32_t> points(static_cast<std::size_t>(n));
    std::iota(points.begin(), points.end(), 0);
    return points;
}

// Squared distance of every point to `ref` (d values). Columns are walked in
// order, so each point's sum runs over columns 0 .. d-1.
void squared_distances_to(const Eigen::MatrixXd& X, const Eigen::VectorXd& ref,
                          std::vector<double>& out) {
    const Eigen::Index n = X.rows();
    // Columns add into this buffer, so it must start at zero; assign also lets the caller reuse
    // one buffer across picks.
    out.assign(static_cast<std::size_t>(n), 0.0);
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const double* col = X.col(j).data();
        const double r = ref(j);
        for (Eigen::Index i = 0; i < n; ++i) {
            const double diff = col[i] - r;
            out[static_cast<std::size_t>(i)] += diff * diff;
        }
    }
}

// Needs at least one row, or the division is 0 / 0. The wrappers ensure this by returning early
// when budget >= n, which covers n = 0.
Eigen::VectorXd column_means(const Eigen::MatrixXd& X) {
    const Eigen::Index n = X.rows();
    Eigen::VectorXd c(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) sum += X(i, j);
        c(j) = sum / static_cast<double>(n);
    }
    return c;
}

// Position of the smallest value; a later value wins only when strictly smaller.
std::size_t argmin_first(const std::vector<double>& v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] < v[best]) best = i;
    return best;
}

// For each listed point, the sum of its Euclidean distances to the other
// listed points (every pair once, added to both ends).
std::vector<double> distance_sums(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& points) {
    const Eigen::Index m = static_cast<Eigen::Index>(points.size());
    Eigen::MatrixXd Y(m, X.cols());
    // Copying the listed rows makes each column of Y contiguous for the inner loops; a and b then
    // index the list, not X.
    for (Eigen::Index a = 0; a < m; ++a) Y.row(a) = X.row(points[static_cast<std::size_t>(a)]);

    std::vector<double> sums(static_cast<std::size_t>(m), 0.0);
    std::vector<double> sq(static_cast<std::size_t>(m));
    for (Eigen::Index a = 0; a < m; ++a) {
        std::fill(sq.begin() + a + 1, sq.end(), 0.0);
        for (Eigen::Index j = 0; j < Y.cols(); ++j) {
            const double* col = Y.col(j).data();
            const double ya = col[a];
            for (Eigen::Index b = a + 1; b < m; ++b) {
                const double diff = col[b] - ya;
                sq[static_cast<std::size_t>(b)] += diff * diff;
            }
        }
        for (Eigen::Index b = a + 1; b < m; ++b) {
            const double dist = std::sqrt(sq[static_cast<std::size_t>(b)]);
            sums[static_cast<std::size_t>(a)] += dist;
            sums[static_cast<std::size_t>(b)] += dist;
        }
    }
    return sums;
}

// The double square root is only a first guess, which the loops settle to floor(sqrt(n)). The
// 64-bit r matters near the top: for n = 2147483647 the second test squares 46341, giving
// 2147488281, which does not fit 32 bits.
std::int32_t integer_sqrt(std::int32_t n) {
    std::int64_t r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return static_cast<std::int32_t>(r);
}

std::int32_t centroid_start(const Eigen::MatrixXd& X) {
    std::vector<double> dist;
    squared_distances_to(X, column_means(X), dist);
    return static_cast<std::int32_t>(argmin_first(dist));
}

std::int32_t medoid_start(const Eigen::MatrixXd& X) {
    const std::int32_t n = static_cast<std::int32_t>(X.rows());
    if (n <= kExactMedoidLimit) {
        const std::vector<double> sums = distance_sums(X, all_points(n));
        return static_cast<std::int32_t>(argmin_first(sums));
    }
    // Candidates: the m points nearest the centroid, nearest first.
    std::vector<double> dist;
    squared_distances_to(X, column_means(X), dist);
    for (double& v : dist) v = std::sqrt(v);
    // For n = 400 the root is 20, so 30 candidates are used; for n = 2500 it is 50.
    const std::int32_t m = std::min(n, std::max(kMinMedoidCandidates, integer_sqrt(n)));
    std::vector<std::int32_t> candidates = all_points(n);
    std::partial_sort(candidates.begin(), candidates.begin() + m, candidates.end(),
                      ascending_by(dist));
    candidates.resize(static_cast<std::size_t>(m));
    // Equal sums go to the candidate nearer the centroid (earlier in the list).
    const std::vector<double> sums = distance_sums(X, candidates);
    // argmin_first gives a position in the candidate list, which is mapped back to a point number.
    return candidates[argmin_first(sums)];
}

}  // namespace

std::vector<std::int32_t> farthest_point_sampling(const Eigen::MatrixXd& X, std::int32_t start,
                                                  std::int32_t budget) {
    const Eigen::Index n = X.rows();
    check_budget("farthest_point_sampling", budget, n);
    if (start < 0 || start >= n)
        throw std::invalid_argument("farthest_point_sampling: start point " +
                                    std::to_string(start) + " outside 0.." +
                                    std::to_string(n - 1));
    std::vector<std::int32_t> picks;
    picks.reserve(static_cast<std::size_t>(std::max(budget, 1)));
    picks.push_back(start);

    std::vector<double> nearest;  // squared distance to the nearest pick
    squared_distances_to(X, X.row(start).transpose(), nearest);
    if (budget < 2) return picks;

    std::vector<double> to_pick;
    // With points at 0, 1, 5, 10 on a line, start 0 and budget 3, nearest is 0, 1, 25, 100, so
    // point 3 is taken; nearest becomes 0, 1, 25, 0 and point 2 follows, giving 0, 3, 2.
    for (std::int32_t step = 1; step < budget; ++step) {
        const std::size_t far = [&] {
            std::size_t best = 0;
            for (std::size_t i = 1; i < nearest.size(); ++i)
                if (nearest[i] > nearest[best]) best = i;
            return best;
        }();
        picks.push_back(static_cast<std::int32_t>(far));
        // Set by hand because the update below may not do it: with an infinite coordinate the
        // pick's distance to itself is inf - inf = NaN, the comparison fails, and the same point
        // would stay farthest.
        nearest[far] = 0.0;
        squared_distances_to(X, X.row(static_cast<Eigen::Index>(far)).transpose(), to_pick);
        for (std::size_t i = 0; i < nearest.size(); ++i) {
            // Covered points (exactly 0) stay as they are; a NaN is not 0.
            if (nearest[i] != 0.0 && to_pick[i] < nearest[i]) nearest[i] = to_pick[i];
        }
    }
    return picks;
}

std::vector<std::int32_t> centroid_fps(const Eigen::MatrixXd& X, std::int32_t budget) {
    check_budget("centroid_fps", budget, X.rows());
    if (budget >= X.rows()) return all_points(X.rows());
    return farthest_point_sampling(X, centroid_start(X), budget);
}

std::vector<std::int32_t> medoid_fps(const Eigen::MatrixXd& X, std::int32_t budget) {
    check_budget("medoid_fps", budget, X.rows());
    if (budget >= X.rows()) return all_points(X.rows());
    return farthest_point_sampling(X, medoid_start(X), budget);
}

}  // namespace pelm
