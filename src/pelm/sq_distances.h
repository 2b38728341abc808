#pragma once
// Squared Euclidean distances between two row sets from one dense product:
// D(i, j) = |a_i|^2 + |b_j|^2 - 2 a_i . b_j, negative results clamped to 0.

#include <Eigen/Dense>

namespace pelm {

// Squared norm of every row, summed over columns in column order.
template <typename Derived>
Eigen::VectorXd row_squared_norms(const Eigen::MatrixBase<Derived>& A) {
    Eigen::VectorXd s = Eigen::VectorXd::Zero(A.rows());
    for (Eigen::Index j = 0; j < A.cols(); ++j)
        for (Eigen::Index i = 0; i < A.rows(); ++i) s(i) += A(i, j) * A(i, j);
    return s;
}

// Writes the |A| x |B| squared-distance matrix into `out` (resized as needed,
// so callers can reuse scratch storage of either storage order).
template <typename DA, typename DB, typename Out>
void squared_distances_into(const Eigen::MatrixBase<DA>& A, const Eigen::MatrixBase<DB>& B,
                            Out& out) {
    const Eigen::VectorXd sa = row_squared_norms(A);
    const Eigen::VectorXd sb = row_squared_norms(B);
    out.resize(A.rows(), B.rows());
    out.noalias() = A * B.transpose();
    for (Eigen::Index i = 0; i < out.rows(); ++i) {
        for (Eigen::Index j = 0; j < out.cols(); ++j) {
            const double d = sa(i) + sb(j) - 2.0 * out(i, j);
            out(i, j) = d < 0.0 ? 0.0 : d;
        }
    }
}

template <typename DA, typename DB>
Eigen::MatrixXd squared_distances(const Eigen::MatrixBase<DA>& A, const Eigen::MatrixBase<DB>& B) {
    Eigen::MatrixXd out;
    squared_distances_into(A, B, out);
    return out;
}

}  // namespace pelm
