#pragma once
// Fitting kernels of the per-partition generators. Each works on one
// partition's dense point block (n rows x c continuous columns) and uses no
// random numbers, so fitting is the same on any thread.

#include <Eigen/Dense>
#include <vector>

#include "pelm/partition_kde_params.h"

namespace pelm {

// Per column: sqrt(population variance + 1e-8); a constant column gives 1e-4.
std::vector<double> column_feature_std(const Eigen::MatrixXd& points);

// Location = column mean; scale = 1.4826 * MAD around the upper median (the
// value at position floor(n/2) of the sorted column), floored at 1e-8.
// Needs n >= 1.
void fit_laplace_marginals(const Eigen::MatrixXd& points, Eigen::VectorXd& loc,
                           std::vector<double>& scale);

// Sample covariance (divisor n - 1) of the rows. Needs n >= 2.
Eigen::MatrixXd sample_covariance(const Eigen::MatrixXd& points);

// Floors the eigenvalues of the symmetric S at 1e-6, rebuilds it and takes its
// lower Cholesky factor into L (zeros above the diagonal). Returns false, with
// L untouched, when the factorisation reports a matrix that is not positive
// definite.
bool floored_cholesky(const Eigen::MatrixXd& S, Eigen::MatrixXd& L);

// Inverse standard normal distribution function by Winitzki's closed form of
// the inverse error function (a = 0.147); u is clamped to
// [1e-12, 0.999999999999], so |result| <= 7.04077624132566.
double winitzki_normal_score(double u);

// Per column, the linearly interpolated empirical quantile at t / 1999 for
// t = 0 ... 1999 (from the column minimum to its maximum), and those
// probabilities. Needs n >= 2.
void fit_copula_tables(const Eigen::MatrixXd& points, std::vector<std::vector<double>>& quantiles,
                       std::vector<std::vector<double>>& probs);

// Correlation of the normal scores of the rank pseudo-observations
// (r + 1) / (n + 1): R_ij = K_ij / (s_i s_j + 1e-8) with unit diagonal.
// Needs n >= 2.
Eigen::MatrixXd normal_score_correlation(const Eigen::MatrixXd& points);

// Per binary column: values rounded half away from zero, frequency of each
// integer value, ascending by value.
std::vector<BinaryDistribution> binary_distributions(const Eigen::MatrixXd& binary_values);

}  // namespace pelm
