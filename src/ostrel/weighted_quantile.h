#pragma once
// Weighted quantiles of the regression losses: where the quantile and Huber
// losses start, their leaf values and the Huber loss's threshold.
//
// The alpha-quantile of values v_i with weights w_i is the smallest value
// whose cumulative weight, in ascending order, reaches alpha times the total
// weight. Rows of weight 0 take no part; without weights, or with weights
// that sum to 0, every value weighs 1, and unit weights give exactly the
// unweighted quantile (the value of rank ceil(alpha n) - 1, counted from 0).

#include <utility>
#include <vector>

#include <Eigen/Core>

namespace ostrel {

// The alpha-quantile of `values` (reordered in place); NaN for no values.
double quantile_of(std::vector<double>& values, double alpha);
// The alpha-quantile of (value, weight) pairs (reordered in place); NaN for
// no values.
double weighted_quantile_of(std::vector<std::pair<double, double>>& weighted, double alpha);
// The alpha-quantile of y weighted by w (or null).
double weighted_quantile(const Eigen::VectorXd& y, const Eigen::VectorXd* w, double alpha);

// The rows of every leaf, in row order: leaf_of_row holds the leaf id
// (0 .. n_leaves - 1) of every row.
std::vector<std::vector<Eigen::Index>> rows_of_leaves(const Eigen::VectorXi& leaf_of_row, std::int32_t n_leaves);

}  // namespace ostrel
