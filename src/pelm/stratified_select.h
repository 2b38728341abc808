#pragma once
// Seeded uniform sample of a partition's points: every point draws a random
// key and the points with the smallest keys are kept. Only the row count of X
// matters, so the reduction driver gets stratified random sampling with the
// partitions as strata.

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace pelm {

// `budget` distinct point numbers in increasing order of their keys (one PCG64
// uniform per point, in point order). A budget of n or more returns 0 .. n-1
// without drawing anything.
std::vector<std::int32_t> stratified_select(const Eigen::MatrixXd& X, std::int32_t budget,
                                            std::uint64_t seed);

}  // namespace pelm
