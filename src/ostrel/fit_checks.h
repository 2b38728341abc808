#pragma once
// Checks of a training matrix shared by every estimator's fit: the loops
// assume a non-empty, finite matrix that an int32 row count can address, and
// a tree depth whose leaf cap fits in int32.

#include <Eigen/Core>

#include "ostrel/config.h"
#include "pelm/matrix_view.h"

namespace ostrel {

// Throws std::invalid_argument naming the problem and the sizes: no rows or
// no columns, more rows than int32 holds, max_depth outside 0..29, or a NaN /
// infinite entry (reported by row and column).
void check_training_matrix(const pelm::MatrixView& X, const OstrelConfig& config, bool missing_ok = false);
// The checks of check_training_matrix that need only the shape of the rows
// (a fit whose rows are gathered elsewhere, checked there).
void check_training_shape(Eigen::Index n, Eigen::Index d, const OstrelConfig& config);

// Throws std::invalid_argument, naming the vector (`name`, e.g.
// "sample_weight") and the offending row, unless `w` holds one weight per row
// of the matrix named `matrix` (`rows` rows), every weight is finite and
// >= 0, and the weights have a positive, finite sum.
void check_sample_weight(const Eigen::VectorXd& w, Eigen::Index rows, const char* name, const char* matrix);

}  // namespace ostrel
