/*
 * Splits the rows of X by partition id, fits an independent generator record to each group, and
 * later draws a requested number of rows per partition. prepare groups row numbers and hands each
 * non-empty group to fit_partition, which settles the strategy first because the tables it builds
 * depend on it. generate must follow prepare: it reads the records and the column lists stored
 * there, and uses those lists to put drawn columns back at their places in X.
 */
#include "pelm/expander.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pelm/expander_draw.h"
#include "pelm/expander_fit.h"
#include "pelm/parallel.h"
#include "pelm/pcg64.h"

namespace pelm {

namespace {

// Successive partitions' generators start this far apart.
constexpr std::uint64_t kPartitionSeedStride = 6364136223846793005ULL;

// Throws at the first index outside 0 .. d-1. gather indexes X with these columns without a check
// of its own, so prepare must call this before any fitting starts.
void check_columns(const std::vector<std::int32_t>& columns, Eigen::Index d, const char* what) {
    for (std::int32_t col : columns) {
        if (col < 0 || col >= d) {
            throw std::invalid_argument(std::string(what) + " column " + std::to_string(col) +
                                        " out of range for X with " + std::to_string(d) + " columns");
        }
    }
}

// Rows of X in `rows` (ascending) x the listed columns, in list order.
Eigen::MatrixXd gather(const Eigen::MatrixXd& X, const std::vector<Eigen::Index>& rows,
                       const std::vector<std::int32_t>& columns) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(columns.size()));
    for (std::size_t k = 0; k < columns.size(); ++k) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = X(rows[i], columns[k]);
    }
    return out;
}

// The tables the partition's strategy draws from: the spread of every
// column, the Laplace marginals, the KDE's or the copula's factor. Each
// needs enough points (an empty partition is never drawn from); a
// covariance that will not factor falls back to a diagonal.
void fit_generator_tables(PartitionKDEParams& r, const Eigen::MatrixXd& points) {
    const Eigen::Index n = points.rows();
    const Eigen::Index c = points.cols();
    // generate takes its number of continuous columns from the size of this vector, so it is
    // filled for every strategy.
    if (c >= 1) r.feature_std = column_feature_std(points);
    // The median needs at least one point.
    if (r.strategy == Laplace && c >= 1 && n >= 1) fit_laplace_marginals(points, r.laplace_loc, r.laplace_scale);
    // Kept whatever the strategy: the member-based kernels start from a stored row, and so does
    // the Epanechnikov fallback in draw_continuous_block.
    r.points = points;
    if (r.strategy == MultivariateKDE && n >= 2 && c >= 1) {
        const double h = r.scott_factor;
        // Scaling by h * h before factoring gives a factor L with L * L^T close to h^2 times the
        // covariance, so L * z is already kernel noise of the right width. At least two points are
        // needed because sample_covariance divides by n - 1.
        const Eigen::MatrixXd S = (h * h) * sample_covariance(points);
        if (!floored_cholesky(S, r.kde_cholesky)) r.kde_cholesky = h * Eigen::MatrixXd::Identity(c, c);
    }
    // With fewer than three points the tables stay empty, which draw_continuous_block takes as the
    // sign to draw as Epanechnikov.
    if (r.strategy == UnivariateCopula && n >= 3 && c >= 1) {
        fit_copula_tables(points, r.copula_quantiles, r.copula_probs);
        // The identity fallback makes the columns independent while their fitted marginals stay in
        // use.
        if (!floored_cholesky(normal_score_correlation(points), r.copula_cholesky))
            r.copula_cholesky = Eigen::MatrixXd::Identity(c, c);
    }
}

}  // namespace

// For c = 5 the limit is max(10, 15) = 15 points; for c = 10 it is 20, so 19 points there still
// give Epanechnikov.
GenerationStrategy Expander::auto_select_strategy(std::int32_t n, std::int32_t c) {
    return n >= std::max(2 * c, 15) ? MultivariateKDE : Epanechnikov;
}

// Every argument check comes before the first write to a member, so a rejected call leaves the
// previous fit as it was.
void Expander::prepare(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
                       const std::vector<std::int32_t>& continuous, const std::vector<std::int32_t>& binary,
                       GenerationStrategy strategy, const std::string& /*bandwidth*/,
                       std::int32_t n_threads) {
    const Eigen::Index n = X.rows();
    if (partition_ids.size() != n) {
        throw std::invalid_argument("partition ids size (" + std::to_string(partition_ids.size()) +
                                    ") must match X rows (" + std::to_string(n) + ")");
    }
    check_columns(continuous, X.cols(), "continuous");
    check_columns(binary, X.cols(), "binary");

    // Starting at -1 makes P zero when X has no rows.
    std::int32_t largest = -1;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (partition_ids(i) < 0) {
            throw std::invalid_argument("partition id " + std::to_string(partition_ids(i)) + " at row " +
                                        std::to_string(i) + " is negative");
        }
        largest = std::max(largest, partition_ids(i));
    }
    // Ids need not be contiguous: ids 0 and 2 alone give P = 3, with group 1 empty.
    const std::size_t P = static_cast<std::size_t>(largest + 1);
    std::vector<std::vector<Eigen::Index>> groups(P);
    // Appending in row order keeps each group ascending, which fixes the order of the stored
    // points and therefore which point a drawn member number refers to.
    for (Eigen::Index i = 0; i < n; ++i) groups[static_cast<std::size_t>(partition_ids(i))].push_back(i);

    continuous_features = continuous;
    binary_features = binary;
    n_features = static_cast<std::int32_t>(X.cols());
    n_continuous = static_cast<std::int32_t>(continuous.size());
    params.resize(P);

    // Each task writes only its own entry; the entries' storage is fixed above.
    auto fit_one = [&](std::size_t p) {
        const std::vector<Eigen::Index>& rows = groups[p];
        if (rows.empty()) {
            // A record left from an earlier call would describe other columns
            // and points, so an empty partition always gets a fresh record.
            params[p] = PartitionKDEParams{};
            params[p].partition_id = static_cast<std::int32_t>(p);
            return;
        }
        params[p] = fit_partition(gather(X, rows, continuous_features), gather(X, rows, binary_features),
                                  static_cast<std::int32_t>(p), strategy);
    };

    // On the engine's threads (n_threads <= 1: on the calling thread).
    parallel_for(static_cast<std::int64_t>(P), [&fit_one](std::int64_t p) { fit_one(static_cast<std::size_t>(p)); },
                 n_threads);
    // Set only once parallel_for has returned, so a first prepare that throws leaves generate
    // refusing to draw.
    fitted = true;
}

// Works from its arguments alone and touches no member data, which lets prepare run it for several
// partitions at once.
PartitionKDEParams Expander::fit_partition(const Eigen::MatrixXd& points, const Eigen::MatrixXd& binary_values,
                                           std::int32_t partition, GenerationStrategy strategy) const {
    if (binary_values.rows() != points.rows()) {
        throw std::invalid_argument("binary values rows (" + std::to_string(binary_values.rows()) +
                                    ") must match points rows (" + std::to_string(points.rows()) + ")");
    }
    const std::int32_t n = static_cast<std::int32_t>(points.rows());
    const std::int32_t c = static_cast<std::int32_t>(points.cols());
    PartitionKDEParams r;
    r.partition_id = partition;
    r.n_samples = n;
    // Scott's rule, n^(-1 / (c + 4)): 32 points in one column give 32^(-1/5) = 0.5. An empty
    // partition gets 1.0, since zero to a negative power is infinite.
    r.scott_factor = n >= 1 ? std::pow(static_cast<double>(n), -1.0 / static_cast<double>(c + 4)) : 1.0;
    // Must happen before the record is stored and its tables are fitted: a record left at Auto
    // would get no tables and be drawn as Epanechnikov.
    if (strategy == Auto) strategy = auto_select_strategy(n, c);
    r.strategy = strategy;

    fit_generator_tables(r, points);
    r.binary_dist = binary_distributions(binary_values);
    return r;
}

Eigen::MatrixXd Expander::generate(const Eigen::VectorXi& budgets, std::int32_t seed) const {
    if (!fitted) throw std::runtime_error("Expander not fitted");
    if (static_cast<std::size_t>(budgets.size()) > params.size()) {
        throw std::invalid_argument("budgets size (" + std::to_string(budgets.size()) +
                                    ") exceeds the number of partitions (" + std::to_string(params.size()) +
                                    ")");
    }
    // Summed in Eigen::Index rather than the 32-bit type of the budgets, and checked for negatives
    // on the way, before anything is allocated.
    Eigen::Index total = 0;
    for (Eigen::Index p = 0; p < budgets.size(); ++p) {
        if (budgets(p) < 0) {
            throw std::invalid_argument("budget of partition " + std::to_string(p) + " is negative (" +
                                        std::to_string(budgets(p)) + ")");
        }
        total += budgets(p);
    }

    // Cells that no task fills keep this zero, such as columns listed neither as continuous nor as
    // binary.
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(total, n_features);
    // Partition p fills its own rows with its own generator, seeded
    // seed + p * stride: partitions are independent tasks on the engine's
    // threads, and the rows come out the same on any number of them.
    std::vector<Eigen::Index> first_row(static_cast<std::size_t>(budgets.size()) + 1, 0);
    // Running sums of the budgets: {3, 0, 2} gives {0, 3, 3, 5}, so partition 2 writes rows 3 and
    // 4. The ranges never overlap, so tasks can write to out without locking.
    for (Eigen::Index p = 0; p < budgets.size(); ++p)
        first_row[static_cast<std::size_t>(p) + 1] = first_row[static_cast<std::size_t>(p)] + budgets(p);
    // Unsigned arithmetic makes the per-partition seed wrap modulo 2^64 instead of overflowing.
    const std::uint64_t base = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
    parallel_for(budgets.size(), [&](std::int64_t task) {
        const Eigen::Index p = static_cast<Eigen::Index>(task);
        const Eigen::Index b = budgets(p);
        const PartitionKDEParams& r = params[static_cast<std::size_t>(p)];
        // The kernels pick a member from 0 .. n_samples - 1, so a record without points must not
        // reach them.
        if (b <= 0 || r.n_samples == 0) return;
        const Eigen::Index row = first_row[static_cast<std::size_t>(p)];
        Pcg64 rng(base + static_cast<std::uint64_t>(p) * kPartitionSeedStride);
        NormalSource normals;
        const Eigen::Index c = static_cast<Eigen::Index>(r.feature_std.size());
        DrawBlock T;
        T.resize(b, c);
        draw_continuous_block(r, rng, normals, T);
        for (Eigen::Index k = 0; k < c; ++k)
            out.block(row, continuous_features[static_cast<std::size_t>(k)], b, 1) = T.col(k);

        // Binary columns are drawn after the whole continuous block, one column at a time, from
        // the same generator. Changing that order changes the rows a seed produces.
        const std::size_t n_binary = std::min(binary_features.size(), r.binary_dist.size());
        for (std::size_t k = 0; k < n_binary; ++k) {
            const BinaryDistribution& dist = r.binary_dist[k];
            // binary_value_at falls back on the last entry, so it cannot take an empty
            // distribution.
            if (dist.empty()) continue;
            const Eigen::Index col = binary_features[k];
            for (Eigen::Index i = 0; i < b; ++i) out(row + i, col) = binary_value_at(dist, rng.uniform());
        }
    });
    return out;
}

}  // namespace pelm
