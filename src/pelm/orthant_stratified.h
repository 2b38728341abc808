#pragma once
// Orthant-stratified selection over a whole training set: points are grouped
// by their sign pattern around the per-column medians, the budget is shared
// among the orthants by size and target spread (median absolute deviation),
// and each orthant contributes points spread evenly from its rim to its most
// central member.

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace pelm {

// At most max(1, min(budget, n)) distinct point numbers in increasing order; a
// budget below 1 counts as 1. Points within 1e-10 of a column median take a
// seeded coin flip for that column's sign. No columns or no points: empty.
std::vector<std::int32_t> orthant_stratified(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                             std::int32_t budget, std::int32_t seed);

}  // namespace pelm
