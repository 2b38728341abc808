#pragma once
// Newton leaf values of a grown tree: for every leaf, from the rows the
// build routed to it,
//
//     scale x Σ w g / max(Σ w h, min_hessian)
//
// with g the pseudo-residuals the tree was grown on, h the loss's hessians
// at the same scores and w the rows' weights (1 without weights). A leaf
// whose hessian sum is below min_hessian (an empty or nearly pure leaf) is
// divided by min_hessian instead; a value that is not finite (min_hessian 0
// on a leaf without hessian) is 0.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace ostrel {

// One leaf's value from its sums: scale x g_sum / max(h_sum, min_hessian),
// 0 when that is not finite.
double newton_step(double g_sum, double h_sum, double min_hessian, double scale);

// leaf_of_row: the leaf id (0 .. n_leaves - 1) of every row, as the tree's
// build returns it; g, h (and w, or null) one entry per row. Each leaf's
// sums run over its rows in row order, so the values do not depend on the
// thread count.
std::vector<double> newton_leaf_values(const Eigen::VectorXi& leaf_of_row, std::int32_t n_leaves,
                                       const Eigen::VectorXd& g, const Eigen::VectorXd& h,
                                       const Eigen::VectorXd* w, double min_hessian, double scale);

}  // namespace ostrel
