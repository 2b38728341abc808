#pragma once
// Targets (and any other per-row values, such as sample weights) of synthetic
// rows by inverse-distance weighting of their three nearest reference rows in
// whitened space.

#include <Eigen/Core>

#include "ostrel/fit_workspace.h"

namespace ostrel {

// Column c of the result (n_syn x c) is the inverse-distance-weighted mean
// of column c of `reference_values` (n_ref x c) over the three nearest
// reference rows of each synthetic row (whitened coordinates), every column
// from the same neighbours and weights. At most 5000 reference rows are
// used. The squared distances are computed into `scratch`, which keeps them
// after the call. Throws std::invalid_argument for mismatched shapes or
// synthetic rows without reference rows.
Eigen::MatrixXd knn_assign_columns(const Eigen::MatrixXd& synthetic_z, const Eigen::MatrixXd& reference_z,
                                   const Eigen::Ref<const Eigen::MatrixXd>& reference_values,
                                   RowMajorMatrixXd& scratch);

}  // namespace ostrel
