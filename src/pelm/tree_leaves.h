#pragma once
// The last step of a tree build, once every leaf's rows are final: each
// leaf's value (the mean, or weighted mean, of its rows' targets), every
// node's cover, and the leaf id of every training row.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "pelm/grow_state.h"
#include "pelm/partition_tree.h"

namespace pelm {

// The value of a leaf of unit rows whose targets sum to `sum`: their mean,
// 0 for a leaf without rows.
double unit_leaf_value(double sum, std::size_t count);

// Sets the value and the cover of every leaf in `leaves` (their rows are
// order[begin, end)), then the covers of the nodes above them as the sums of
// their children's. Each leaf is summed over its rows in row order by one
// task; a leaf without rows (or without weight) has value 0.
void fill_leaves(std::vector<TreeNode>& nodes, std::vector<double>& covers, const std::vector<PendingNode>& leaves,
                 const std::int32_t* order, const double* y, const double* w, std::size_t n_rows);

// The leaf id of every row, written in runs of row numbers (each leaf's rows
// are increasing, so a run's share of a leaf is found by bisection): no two
// threads write the same lines.
Eigen::VectorXi leaf_of_rows(const std::vector<TreeNode>& nodes, const std::vector<PendingNode>& leaves,
                             const std::int32_t* order, std::size_t n_rows);

}  // namespace pelm
