#pragma once
// Reduction driver: shares a row count among the partitions of the geometry
// model and runs one selection per partition, in parallel on the engine's
// threads when more than one thread is asked for. The result does not depend
// on the thread count: per-partition results are assembled in partition order
// after every task has finished.

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelm {

enum ReductionMethod : std::int32_t {
    CentroidFPS = 0,        // "centroid_fps", "CentroidFPS"
    MedoidFPS = 1,          // "medoid_fps", "MedoidFPS"
    VarianceOrdered = 2,    // "variance", "variance_ordered", "VarianceOrdered"
    Stratified = 3,         // "stratified", "Stratified"
    OrthantStratified = 4,  // "orthant_stratified", "OrthantStratified"; the driver has
                            // no targets and runs the variance-ordered selection
};

// Exact, case-sensitive match of the names above; anything else throws
// std::invalid_argument "Unknown reduction method: <name>".
ReductionMethod parse_reduction_method(const std::string& name);

// Rows per partition p = 0 .. max id: shares of `total` proportional to the
// partition sizes (or, with variance_weighted, to the partitions' mean absolute
// coordinate of X), floored, raised to `min_per_partition`, then corrected by
// at most one row per partition in order of the fractional parts. An equal
// split is used when the weights sum to almost nothing. With cap_at_size no
// budget exceeds its partition's size.
Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, std::int32_t total,
                                std::int32_t min_per_partition, bool variance_weighted,
                                const Eigen::MatrixXd& X, bool cap_at_size);

// The selection run for one partition: its rows (copied out of X in increasing
// row order), the partition's budget (1 .. rows) and the partition number.
// Returns local positions into `rows`, in the order they are to be kept.
using PartitionSelector = std::function<std::vector<std::int32_t>(
    const Eigen::MatrixXd& rows, std::int32_t budget, std::int32_t partition)>;

// Global row indices chosen by `method`, partition by partition in partition
// order. Only partitions below `partition_limit` (when given) take part.
std::vector<std::int32_t> reduce(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
                                 std::int32_t target, ReductionMethod method,
                                 bool variance_weighted, std::optional<std::int32_t> partition_limit,
                                 std::int32_t random_state, std::int32_t n_threads);

// The driver itself with any per-partition selection. Errors thrown by the
// selection are rethrown from the first failed partition in partition order,
// after all tasks have finished.
std::vector<std::int32_t> reduce_partitions(const Eigen::MatrixXd& X,
                                            const Eigen::VectorXi& partition_ids,
                                            std::int32_t target, bool variance_weighted,
                                            std::optional<std::int32_t> partition_limit,
                                            std::int32_t n_threads,
                                            const PartitionSelector& select);

}  // namespace pelm
