#pragma once
// Variance-ordered selection: keeps the points whose distances to their
// nearest neighbours vary the most (edges, and transitions between dense and
// sparse regions). High keep ratios skip the scoring and take a pseudo-random
// subset that depends only on the point count and the budget.

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace pelm {

// `budget` point numbers (fewer only when n is smaller), highest score first.
// A budget of n or more returns 0 .. n-1; a budget of at least 0.65 n returns
// the seeded shuffle's prefix; partitions above 400 points are scored on a
// 400-point shuffled subsample. With the timing switch on, every exactly
// scored call prints one timing line.
std::vector<std::int32_t> variance_ordered(const Eigen::MatrixXd& X, std::int32_t budget,
                                           std::int32_t k);

// The same selection over the points X.row(rows[0]), X.row(rows[1]), ...
// (positions into `rows` are returned), copying only the rows it scores: none
// for high keep ratios, 400 for a subsampled partition.
std::vector<std::int32_t> variance_ordered_of_rows(const Eigen::MatrixXd& X, const std::vector<std::int32_t>& rows,
                                                   std::int32_t budget, std::int32_t k);

}  // namespace pelm
