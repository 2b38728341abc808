#pragma once
// The pairwise target restricted to the column pairs whose products correlate
// most with the label.

#include <Eigen/Dense>
#include <cstdint>

namespace pelm {

// k_pairs < 1 selects the default: a quarter of the pairs when there are more
// than 23, else 5. With fewer than 3 rows or 2 columns the result is zscore(y);
// when k_pairs covers every pair it is the full pairwise target.
Eigen::VectorXd compute_selective_target(const Eigen::MatrixXd& Z, const Eigen::VectorXd& y,
                                         std::int32_t k_pairs);

}  // namespace pelm
