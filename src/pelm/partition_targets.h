#pragma once
// Synthetic per-row targets the partition tree grows against, so that its
// leaves follow the interaction structure of the whitened features. Every
// result has one entry per row and is z-scored as its last step (mean 0,
// population spread 1, or all zeros).

#include <Eigen/Dense>

namespace pelm {

// (v - mean) / spread with the population spread; a spread below 1e-8 counts
// as 1, so a constant vector maps to zeros.
Eigen::VectorXd zscore(const Eigen::VectorXd& v);

// Sum over all column pairs i < j of zscore(Z(:, i) * Z(:, j)), z-scored.
// O(n d^2): callers switch to the row-sum target for wide matrices.
Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& Z);

// Row sums, z-scored.
Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& Z);

// Sum over column pairs of |z_j| * |z_k| per row, formed in O(d) as
// ((sum |z|)^2 - sum z^2) / 2, z-scored.
Eigen::VectorXd compute_dorn_target(const Eigen::MatrixXd& Z);

// |sum z| - sum |z| per row: 0 when all coordinates share a sign, more negative
// the more they disagree; z-scored.
Eigen::VectorXd compute_pyramid_target(const Eigen::MatrixXd& Z);

// Mixes the label into a geometry target. The label enters only through the
// distance of its [0, 1]-normalised value from the median, so partitions
// separate unusual labels from typical ones rather than high from low.
Eigen::VectorXd blend_target(const Eigen::VectorXd& geom, const Eigen::VectorXd& y, double alpha,
                             bool cross_term);

}  // namespace pelm
