#pragma once
// Column-pair products of a column-major matrix, shared by the pairwise and
// the selective targets.

#include <Eigen/Dense>

namespace pelm {

// out = Z(:, i) * Z(:, j) element-wise; `out` is reused scratch of n entries.
void column_product_into(const Eigen::MatrixXd& Z, Eigen::Index i, Eigen::Index j,
                         Eigen::VectorXd& out);

// acc += zscore(p), entry by entry, without materialising the z-scored vector.
void add_zscored(const Eigen::VectorXd& p, Eigen::VectorXd& acc);

}  // namespace pelm
