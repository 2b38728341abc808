/*
 * Picks a subset of rows partition by partition and returns their row numbers. compute_budgets
 * first fixes how many rows each partition may keep; reduce_groups then gathers each partition's
 * rows, runs a selector on them in parallel and joins the picks. reduce chooses that selector from
 * the method, and reduce_partitions accepts one from the caller. Selectors work with positions
 * inside their own partition, which reduce_groups maps back to rows of X. The target is a goal
 * rather than a guarantee: the minimum of one row, the size cap and the partition limit can move
 * the result above or below it.
 */
#include "pelm/reduction.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "pelm/farthest_point.h"
#include "pelm/ordering.h"
#include "pelm/stratified_select.h"
#include "pelm/parallel.h"
#include "pelm/variance_ordered.h"

namespace pelm {

namespace {

// A weight sum below this counts as zero, so compute_budgets shares equally instead of dividing by
// it.
constexpr double kNegligibleWeight = 1e-12;
constexpr std::int32_t kVarianceNeighbours = 10;

// Ids index plain vectors later on, where a negative one would reach outside them, so this has to
// run before any counting.
void check_partition_ids(const Eigen::VectorXi& ids) {
    for (Eigen::Index i = 0; i < ids.size(); ++i)
        if (ids(i) < 0)
            throw std::invalid_argument("partition ids must be non-negative, got " +
                                        std::to_string(ids(i)) + " at row " + std::to_string(i));
}

// floor(r) as an int; a non-finite share gives 0 rather than undefined behaviour.
std::int64_t floor_to_int(double r) {
    const double f = std::floor(r);
    // Must come before the clamp: comparisons with NaN are false, so std::clamp would hand NaN on
    // to the cast.
    if (std::isnan(f)) return 0;
    const double lo = std::numeric_limits<std::int32_t>::min();
    const double hi = std::numeric_limits<std::int32_t>::max();
    // Clamped before the cast because converting a double outside the integer's range is
    // undefined. Infinities end up at the int32 limits.
    return static_cast<std::int64_t>(std::clamp(f, lo, hi));
}

}  // namespace

// Matching is exact and case-sensitive, on the snake_case or CamelCase spelling; "variance" is an
// extra alias. An unknown name throws rather than falling back to a default.
ReductionMethod parse_reduction_method(const std::string& name) {
    if (name == "centroid_fps" || name == "CentroidFPS") return CentroidFPS;
    if (name == "medoid_fps" || name == "MedoidFPS") return MedoidFPS;
    if (name == "variance" || name == "variance_ordered" || name == "VarianceOrdered")
        return VarianceOrdered;
    if (name == "stratified" || name == "Stratified") return Stratified;
    if (name == "orthant_stratified" || name == "OrthantStratified") return OrthantStratified;
    throw std::invalid_argument("Unknown reduction method: " + name);
}

namespace {

// Per partition, the mean over its rows of the row's mean absolute value.
std::vector<double> mean_abs_weights(const Eigen::VectorXi& partition_ids, const std::vector<std::int64_t>& count,
                                     const Eigen::MatrixXd& X) {
    const Eigen::Index n = partition_ids.size();
    std::vector<double> acc(count.size(), 0.0);
    const double d = static_cast<double>(X.cols());
    // Each row's absolute values summed over the columns in order, a
    // column at a time across a run of rows (runs on the engine's
    // threads: every row's sum is still its own, in column order).
    std::vector<double> abs_sum(static_cast<std::size_t>(n), 0.0);
    parallel_ranges(n, kParallelElements, [&](std::int64_t begin, std::int64_t end) {
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            const double* col = X.col(j).data();
            for (std::int64_t i = begin; i < end; ++i) abs_sum[static_cast<std::size_t>(i)] += std::fabs(col[i]);
        }
    });
    // Stays on one thread because rows from different ranges can add to the same partition's sum.
    // With two columns, a row (3, -1) contributes 4 / 2 = 2.
    for (Eigen::Index i = 0; i < n; ++i)
        acc[static_cast<std::size_t>(partition_ids(i))] += abs_sum[static_cast<std::size_t>(i)] / d;
    std::vector<double> weight(count.size(), 0.0);
    // Dividing by the row count makes the weight independent of partition size: rows scoring 2 and
    // 4 give 3, however many more such rows there are. An id without rows gets weight 0.
    for (std::size_t p = 0; p < weight.size(); ++p)
        weight[p] = count[p] > 0 ? acc[p] / static_cast<double>(count[p]) : 0.0;
    return weight;
}

// T rows shared equally, the first T mod P partitions one more; at least m each.
std::vector<std::int64_t> equal_budgets(std::int64_t T, std::int64_t P, std::int64_t m) {
    std::vector<std::int64_t> budget(static_cast<std::size_t>(P));
    // For T = 10, P = 4 and m = 1 this gives 3, 3, 2, 2. When T is smaller than P * m the minimum
    // wins and the sum exceeds T: T = 2, P = 3, m = 1 gives 1, 1, 1.
    for (std::int64_t p = 0; p < P; ++p) budget[static_cast<std::size_t>(p)] = std::max(m, T / P + (p < T % P ? 1 : 0));
    return budget;
}

// Floors of the weight shares of T (at least m each), then at most one row
// more or less per partition in order of the fractional parts, so the total
// may stay off T. Equal fractions keep partition order.
std::vector<std::int64_t> weighted_budgets(const std::vector<double>& weight, double W, std::int64_t T, std::int64_t m,
                                           const std::vector<std::int64_t>& count) {
    const std::size_t P = weight.size();
    std::vector<std::int64_t> budget(P);
    std::vector<double> frac(P);
    for (std::size_t p = 0; p < P; ++p) {
        const double r = weight[p] / W * static_cast<double>(T);
        const double f = std::floor(r);
        budget[p] = std::max(floor_to_int(r), m);
        frac[p] = r - f;  // before the minimum is applied
    }
    const std::int64_t S = std::accumulate(budget.begin(), budget.end(), std::int64_t{0});
    std::vector<std::int32_t> order(P);
    std::iota(order.begin(), order.end(), 0);
    const std::int64_t steps = std::min<std::int64_t>(S < T ? T - S : S - T, static_cast<std::int64_t>(P));
    if (S < T) {
        std::sort(order.begin(), order.end(), descending_by(frac));
        for (std::int64_t k = 0; k < steps; ++k) {
            const std::size_t q = static_cast<std::size_t>(order[static_cast<std::size_t>(k)]);
            // A partition already at its row count uses up its step without gaining a row; the row
            // is not offered to the next one.
            if (budget[q] < count[q]) ++budget[q];
        }
    } else if (S > T) {
        // Reached when the minimum lifted small shares. Weights 97, 1, 1, 1 with T = 10 and m = 1
        // start at 9, 1, 1, 1; the two steps visit partitions 1 and 2, which are already at the
        // minimum, so the sum stays 12.
        std::sort(order.begin(), order.end(), ascending_by(frac));
        for (std::int64_t k = 0; k < steps; ++k) {
            const std::size_t q = static_cast<std::size_t>(order[static_cast<std::size_t>(k)]);
            if (budget[q] > m) --budget[q];
        }
    }
    return budget;
}

}  // namespace

// Returns one budget per id from 0 to the largest id, including ids that no row uses; no rows give
// an empty vector. X is read only when variance_weighted is set, and its row count is checked only
// then.
Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, std::int32_t total,
                                std::int32_t min_per_partition, bool variance_weighted,
                                const Eigen::MatrixXd& X, bool cap_at_size) {
    check_partition_ids(partition_ids);
    const Eigen::Index n = partition_ids.size();
    if (variance_weighted && X.rows() != n)
        throw std::invalid_argument("compute_budgets: X has " + std::to_string(X.rows()) +
                                    " rows for " + std::to_string(n) + " partition ids");
    if (n == 0) return Eigen::VectorXi();

    const std::int32_t P = partition_ids.maxCoeff() + 1;
    std::vector<std::int64_t> count(static_cast<std::size_t>(P), 0);
    for (Eigen::Index i = 0; i < n; ++i) ++count[static_cast<std::size_t>(partition_ids(i))];
    std::vector<double> weight;
    if (variance_weighted) {
        weight = mean_abs_weights(partition_ids, count, X);
    } else {
        // Weighting by row count makes the shares proportional to partition size. The sum is then
        // n, at least 1, so the equal split below can arise only with variance weighting, for
        // example when X is all zeros.
        weight.assign(count.begin(), count.end());
    }
    double W = 0.0;
    for (double w : weight) W += w;
    const std::vector<std::int64_t> budget = W < kNegligibleWeight
                                                 ? equal_budgets(total, P, min_per_partition)
                                                 : weighted_budgets(weight, W, total, min_per_partition, count);

    Eigen::VectorXi result(P);
    for (std::int32_t p = 0; p < P; ++p) {
        std::int64_t b = budget[static_cast<std::size_t>(p)];
        // Rows cut off here are not given to other partitions. Equal weights for partitions of 2
        // and 100 rows with a total of 20 give 10 and 10, capped to 2 and 10. The cap also brings
        // an unused id's minimum down to 0.
        if (cap_at_size) b = std::min(b, count[static_cast<std::size_t>(p)]);
        result(p) = static_cast<std::int32_t>(b);
    }
    return result;
}

namespace {

// The partition's rows of X (increasing row numbers), its budget and number
// -> local positions into the rows, in keeping order.
using GroupSelector = std::function<std::vector<std::int32_t>(const std::vector<std::int32_t>& rows,
                                                              std::int32_t budget, std::int32_t partition)>;

// Shared core of the reductions. The selector may be called from several threads at once, so it
// must tolerate concurrent calls; it is never called for an empty partition.
std::vector<std::int32_t> reduce_groups(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
                                        std::int32_t target, bool variance_weighted,
                                        std::optional<std::int32_t> partition_limit, std::int32_t n_threads,
                                        const GroupSelector& select) {
    const Eigen::Index n = X.rows();
    if (partition_ids.size() != n)
        throw std::invalid_argument("reduce: " + std::to_string(partition_ids.size()) +
                                    " partition ids for " + std::to_string(n) + " rows");
    if (n == 0) return {};
    // Budgets are computed over all partitions, before the limit applies, so the share of a
    // dropped partition is lost rather than spread over the rest. With a minimum of 1, even a
    // target of 0 leaves each non-empty partition a budget of one row.
    const Eigen::VectorXi budgets = compute_budgets(partition_ids, target, 1, variance_weighted, X, true);

    std::int32_t P = partition_ids.maxCoeff() + 1;
    // Keeps the partitions numbered below the limit, not the largest ones. A limit of zero or less
    // gives an empty result.
    if (partition_limit) P = std::min(P, *partition_limit);
    if (P <= 0) return {};

    std::vector<std::vector<std::int32_t>> groups(static_cast<std::size_t>(P));
    for (Eigen::Index i = 0; i < n; ++i)
        if (partition_ids(i) < P)
            groups[static_cast<std::size_t>(partition_ids(i))].push_back(static_cast<std::int32_t>(i));

    // Each task writes only its own result list; X, groups and budgets are
    // read-only while tasks run. The engine's threads take partitions in
    // order; n_threads <= 1 keeps every partition on the calling thread.
    std::vector<std::vector<std::int32_t>> picked(static_cast<std::size_t>(P));
    const auto run_partition = [&groups, &budgets, &picked, &select](std::int64_t task) {
        const std::int32_t p = static_cast<std::int32_t>(task);
        const std::vector<std::int32_t>& group = groups[static_cast<std::size_t>(p)];
        const std::int32_t size = static_cast<std::int32_t>(group.size());
        const std::int32_t b = std::min(budgets(p), size);
        if (size == 0 || b <= 0) return;
        const std::vector<std::int32_t> local = select(group, b, p);
        std::vector<std::int32_t>& out = picked[static_cast<std::size_t>(p)];
        out.reserve(local.size());
        // Translates local positions to rows of X in the selector's order: for a group of rows 4,
        // 9, 12, positions 2, 0 become 12, 4. The range check stops a wrong position from reading
        // outside the group.
        for (std::int32_t pos : local) {
            if (pos < 0 || pos >= size)
                throw std::invalid_argument("reduce: selection returned position " +
                                            std::to_string(pos) + " in partition " +
                                            std::to_string(p) + " of " + std::to_string(size) +
                                            " rows");
            out.push_back(group[static_cast<std::size_t>(pos)]);
        }
    };
    parallel_for(P, run_partition, n_threads);

    std::vector<std::int32_t> result;
    // The target may be negative, and converting that to size_t would request a huge reservation.
    result.reserve(static_cast<std::size_t>(std::max(target, 0)));
    // Joining in partition order after the tasks makes the order independent of thread timing. The
    // result is grouped by partition, not sorted by row number.
    for (const std::vector<std::int32_t>& part : picked) result.insert(result.end(), part.begin(), part.end());
    return result;
}

// Rows `rows` of X, column by column (both column-major).
Eigen::MatrixXd copy_rows(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& rows) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), X.cols());
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        // MatrixXd stores its columns without gaps, so column c starts c * rows elements in: with
        // 5 rows, column 2 starts at element 10.
        const double* from = X.data() + c * X.rows();
        double* to = out.data() + c * out.rows();
        for (std::size_t i = 0; i < rows.size(); ++i) to[i] = from[rows[i]];
    }
    return out;
}

}  // namespace

std::vector<std::int32_t> reduce_partitions(const Eigen::MatrixXd& X,
                                            const Eigen::VectorXi& partition_ids,
                                            std::int32_t target, bool variance_weighted,
                                            std::optional<std::int32_t> partition_limit,
                                            std::int32_t n_threads,
                                            const PartitionSelector& select) {
    // The selector gets a dense copy of its partition's rows in the same order as the group, so a
    // row position in the copy is also the local position reduce_groups expects.
    return reduce_groups(X, partition_ids, target, variance_weighted, partition_limit, n_threads,
                         [&X, &select](const std::vector<std::int32_t>& rows, std::int32_t b, std::int32_t p) {
                             return select(copy_rows(X, rows), b, p);
                         });
}

// random_state affects only the Stratified method. Methods that set select continue to the shared
// call at the end, while the variance-ordered case returns directly because its selector reads X
// through row numbers.
std::vector<std::int32_t> reduce(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
                                 std::int32_t target, ReductionMethod method,
                                 bool variance_weighted, std::optional<std::int32_t> partition_limit,
                                 std::int32_t random_state, std::int32_t n_threads) {
    PartitionSelector select;
    switch (method) {
        case CentroidFPS:
            select = [](const Eigen::MatrixXd& rows, std::int32_t b, std::int32_t) {
                return centroid_fps(rows, b);
            };
            break;
        case MedoidFPS:
            select = [](const Eigen::MatrixXd& rows, std::int32_t b, std::int32_t) {
                return medoid_fps(rows, b);
            };
            break;
        case VarianceOrdered:
        case OrthantStratified:  // no targets here: same as the variance-ordered method
            // Copies only the rows it scores (none at high keep ratios).
            return reduce_groups(X, partition_ids, target, variance_weighted, partition_limit, n_threads,
                                 [&X](const std::vector<std::int32_t>& rows, std::int32_t b, std::int32_t) {
                                     return variance_ordered_of_rows(X, rows, b, kVarianceNeighbours);
                                 });
        case Stratified:
            // Each partition draws its own sample: seed = partition number + random_state.
            select = [random_state](const Eigen::MatrixXd& rows, std::int32_t b, std::int32_t p) {
                // Widened to 64 bits before adding, so the sum cannot overflow int32: partition 3
                // with random_state 42 uses seed 45. It depends on the partition number, not on
                // the thread, so the thread count does not change the seed.
                const std::int64_t seed = static_cast<std::int64_t>(p) + random_state;
                return stratified_select(rows, b, static_cast<std::uint64_t>(seed));
            };
            break;
        // Catches integers cast to the enum that match no method, before any row is read.
        default:
            throw std::invalid_argument("reduce: unknown reduction method value " +
                                        std::to_string(static_cast<std::int32_t>(method)));
    }
    return reduce_partitions(X, partition_ids, target, variance_weighted, partition_limit,
                             n_threads, select);
}

}  // namespace pelm
