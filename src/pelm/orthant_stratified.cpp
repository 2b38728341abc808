/*
 * Picks a spread-out subset of rows by splitting them into sign patterns around the column medians
 * and sampling within each pattern. Grouping comes first, then a weight per group from its size
 * and target spread, then whole-number quotas, and last the picks inside each group. Sizes,
 * weights and quotas are parallel arrays in the map's key order, so each later walk over the map
 * must use that same order. The generator is used only during grouping, so everything after it is
 * determined by the groups and the data.
 */
#include "pelm/orthant_stratified.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

#include "pelm/ordering.h"
#include "pelm/pcg64.h"

namespace pelm {

namespace {

// An absolute distance, not scaled to a column's spread: a column whose values all lie this close
// to the median is split by coin flips alone.
constexpr double kNearMedian = 1e-10;
// Keeps a group of equal targets from weighing nothing; when every group is like that, the weights
// fall back to being proportional to size. allocate also uses it as the smallest usable weight
// sum.
constexpr double kWeightFloor = 1e-12;

using OrthantKey = std::vector<signed char>;  // one +1/-1 per column
// Lexicographic key order: column 0 most significant, -1 before +1.
using OrthantMap = std::map<OrthantKey, std::vector<std::int32_t>>;

// Middle value, or the mean of the two middle values for an even count.
double median_of(std::vector<double> values) {
    // Needs at least one value, since the element at mid is read unconditionally.
    // orthant_stratified returns before this for an empty matrix.
    const std::size_t n = values.size();
    const std::size_t mid = n / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end(), ascending_nan_last);
    const double upper = values[mid];
    if (n % 2 == 1) return upper;
    // nth_element leaves the values not above the upper middle in front of it, so their maximum is
    // the lower middle. For {4, 1, 3, 2} upper is 3, lower is 2 and the median is 2.5.
    const double lower = *std::max_element(values.begin(), values.begin() + mid, ascending_nan_last);
    return (lower + upper) / 2.0;
}

// Value at position floor(m/2) of the ascending values (the upper middle).
double upper_middle(std::vector<double> values) {
    // For {1, 2, 3, 4} this gives 3, not 2.5. The result is one of the values, and the input must
    // not be empty.
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end(), ascending_nan_last);
    return values[mid];
}

OrthantMap group_by_orthant(const Eigen::MatrixXd& X, std::int32_t seed) {
    const Eigen::Index n = X.rows(), d = X.cols();
    std::vector<double> medians(static_cast<std::size_t>(d));
    for (Eigen::Index j = 0; j < d; ++j)
        medians[static_cast<std::size_t>(j)] =
            median_of(std::vector<double>(X.col(j).data(), X.col(j).data() + n));

    // Draws follow row order and, within a row, column order. Swapping the loops below would
    // change which coordinate gets which flip, and so the selection for a given seed.
    Pcg64 rng = Pcg64::from_int32(seed);  // advanced only by near-median coordinates
    OrthantMap orthants;
    OrthantKey key(static_cast<std::size_t>(d));
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < d; ++j) {
            const double delta = X(i, j) - medians[static_cast<std::size_t>(j)];
            bool positive;
            if (std::fabs(delta) < kNearMedian)
                positive = rng.uniform_int(0, 1) == 1;
            else
                positive = delta > 0.0;  // NaN counts as negative
            key[static_cast<std::size_t>(j)] = positive ? 1 : -1;
        }
        // Only patterns that occur get an entry, so there are at most n groups, none of them
        // empty, and members are in increasing row order.
        orthants[key].push_back(static_cast<std::int32_t>(i));
    }
    return orthants;
}

// Size times (median absolute deviation of the members' targets + 1e-12).
double orthant_weight(const std::vector<std::int32_t>& members, const Eigen::VectorXd& y) {
    // For targets {1, 2, 10} the centre is 2, the deviations are {1, 0, 8} and their middle is 1,
    // so the weight is just over 3; the outlying 10 hardly matters.
    std::vector<double> values(members.size());
    for (std::size_t r = 0; r < members.size(); ++r) values[r] = y(members[r]);
    const double centre = upper_middle(values);
    for (double& v : values) v = std::fabs(v - centre);
    const double mad = upper_middle(values);
    return static_cast<double>(members.size()) * (mad + kWeightFloor);
}

// Allocation per orthant (in key order): floors of the shares, then one extra
// point for each of the orthants with the largest remainders while the total
// is short, as long as that orthant still has room.
std::vector<std::int32_t> allocate(const std::vector<std::int32_t>& sizes,
                                   const std::vector<double>& weights, std::int32_t total) {
    const std::size_t K = sizes.size();
    double W = 0.0;
    for (double w : weights) W += w;

    std::vector<std::int32_t> alloc(K);
    std::vector<double> remainder(K);
    std::int64_t assigned = 0;
    for (std::size_t o = 0; o < K; ++o) {
        // Weights {5, 3, 2} with total 4 give shares 2, 1.2 and 0.8, floors 2, 1 and 0, and the
        // one missing point goes to the third group. A NaN sum fails the comparison and leads to
        // equal shares.
        const double share = W > kWeightFloor ? weights[o] / W * total
                                              : static_cast<double>(total) / static_cast<double>(K);
        const double whole = std::floor(share);
        // A non-finite share (non-finite targets) allocates nothing.
        const std::int32_t floor_share = std::isfinite(whole) && whole >= 0.0
                                             ? static_cast<std::int32_t>(std::min<double>(whole, total))
                                             : 0;
        alloc[o] = std::min(sizes[o], floor_share);
        // Taken from the share before the cap by size, so a full group can still rank high here;
        // it is then passed over below.
        remainder[o] = share - whole;
        assigned += alloc[o];
    }

    const std::int64_t deficit = total - assigned;
    if (deficit > 0) {
        // Each group gains at most one point, so when small groups hit their size the result can
        // hold fewer points than total.
        const std::size_t extra = std::min<std::size_t>(K, static_cast<std::size_t>(deficit));
        std::vector<std::int32_t> order(K);
        std::iota(order.begin(), order.end(), 0);
        // Equal remainders keep key order: a later orthant never displaces an
        // earlier one.
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(extra), order.end(),
                          descending_by(remainder));
        for (std::size_t e = 0; e < extra; ++e) {
            const std::size_t o = static_cast<std::size_t>(order[e]);
            if (alloc[o] < sizes[o]) ++alloc[o];
        }
    }
    return alloc;
}

// `take` members spread evenly over the members ordered from the farthest
// (L1 distance to the orthant centroid) to the most central.
void pick_rim_to_centre(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& members,
                        std::int32_t take, std::vector<std::int32_t>& out) {
    const std::int32_t m = static_cast<std::int32_t>(members.size());
    // Also keeps take below m for the spacing further down, which its distinct positions depend
    // on.
    if (take >= m) {
        out.insert(out.end(), members.begin(), members.end());
        return;
    }
    const Eigen::Index d = X.cols();
    Eigen::VectorXd centroid = Eigen::VectorXd::Zero(d);
    for (std::int32_t r : members) centroid += X.row(r).transpose();
    centroid /= static_cast<double>(m);

    std::vector<double> l1(static_cast<std::size_t>(m), 0.0);
    for (std::int32_t a = 0; a < m; ++a)
        for (Eigen::Index j = 0; j < d; ++j)
            l1[static_cast<std::size_t>(a)] += std::fabs(X(members[static_cast<std::size_t>(a)], j) - centroid(j));

    std::vector<std::int32_t> by_distance(static_cast<std::size_t>(m));
    std::iota(by_distance.begin(), by_distance.end(), 0);
    std::sort(by_distance.begin(), by_distance.end(), descending_by(l1));  // equal: member order

    // A single pick is the farthest member; the spacing formula below would divide by zero.
    if (take == 1) {
        out.push_back(members[static_cast<std::size_t>(by_distance[0])]);
        return;
    }
    for (std::int32_t j = 0; j < take; ++j) {
        // Positions run from 0 to m - 1 in equal steps: m = 6 and take = 4 give 0, 1.67, 3.33 and
        // 5, rounded to 0, 2, 3 and 5. As take is below m the step exceeds one, so no position
        // repeats.
        const double at = std::round(static_cast<double>(j) * static_cast<double>(m - 1) /
                                     static_cast<double>(take - 1));
        const std::int32_t pos = std::clamp(static_cast<std::int32_t>(at), 0, m - 1);
        out.push_back(members[static_cast<std::size_t>(by_distance[static_cast<std::size_t>(pos)])]);
    }
}

}  // namespace

std::vector<std::int32_t> orthant_stratified(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                             std::int32_t budget, std::int32_t seed) {
    const Eigen::Index n = X.rows();
    if (y.size() != n)
        throw std::invalid_argument("orthant_stratified: y has " + std::to_string(y.size()) +
                                    " values for " + std::to_string(n) + " rows");
    // Comes after the size check, so a mismatched y throws even when X is empty.
    if (X.cols() < 1 || n < 1) return {};
    // Capping at n before narrowing keeps the total within the number of rows available.
    const std::int32_t total = budget < 1 ? 1 : static_cast<std::int32_t>(std::min<Eigen::Index>(budget, n));

    const OrthantMap orthants = group_by_orthant(X, seed);
    std::vector<std::int32_t> sizes;
    std::vector<double> weights;
    for (const auto& entry : orthants) {
        sizes.push_back(static_cast<std::int32_t>(entry.second.size()));
        weights.push_back(orthant_weight(entry.second, y));
    }
    const std::vector<std::int32_t> alloc = allocate(sizes, weights, total);

    std::vector<std::int32_t> chosen;
    chosen.reserve(static_cast<std::size_t>(total));
    // Counts along with the map walk to pair each group with its quota.
    std::size_t o = 0;
    for (const auto& entry : orthants) {
        if (alloc[o] > 0) pick_rim_to_centre(X, entry.second, alloc[o], chosen);
        ++o;
    }
    // Picks arrive group by group and from rim to centre, so they need sorting. Each row belongs
    // to one group, so there are no duplicates to remove.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace pelm
