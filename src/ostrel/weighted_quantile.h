#pragma once
// Weighted quantiles of the regression losses: where the quantile and Huber
// losses start, their leaf values and the Huber loss's threshold; and the
// leaf values of a rule over each leaf's weighted residuals.
//
// The alpha-quantile of values v_i with weights w_i is the smallest value
// whose cumulative weight, in ascending order, reaches alpha times the total
// weight. Rows of weight 0 take no part; without weights, or with weights
// that sum to 0, every value weighs 1, and unit weights give exactly the
// unweighted quantile (the value of rank ceil(alpha n) - 1, counted from 0).

#include <functional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"

namespace ostrel {

// The alpha-quantile of `values` (reordered in place); NaN for no values.
double quantile_of(std::vector<double>& values, double alpha);
// The alpha-quantile of (value, weight) pairs (reordered in place); NaN for
// no values.
double weighted_quantile_of(std::vector<std::pair<double, double>>& weighted, double alpha);
// The alpha-quantile of y weighted by w (or null).
double weighted_quantile(const Eigen::VectorXd& y, const Eigen::VectorXd* w, double alpha);

// Residuals t - F of a leaf's rows, in row order, each with its weight (1
// without weights).
using WeightedResiduals = std::vector<std::pair<double, double>>;

// Every leaf's value: `rule` of its rows' weighted residuals (which it may
// reorder), or 0 for a leaf without rows.
std::vector<double> residual_leaf_values(const LeafRows& rows,
                                         const std::function<double(WeightedResiduals&)>& rule);

}  // namespace ostrel
