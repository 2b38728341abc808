#pragma once
// Shared fixtures of the expander tests.

#include <Eigen/Dense>
#include <cstdint>

#include "pelm/pcg64.h"

namespace expander_test {

// n rows of a 3-column Gaussian with means (2, -1, 0.5), spreads (1, 3, 0.5)
// and correlations +0.6 (columns 0, 1) and -0.4 (columns 0, 2).
inline Eigen::MatrixXd correlated_gaussian(Eigen::Index n, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    pelm::NormalSource normals;
    Eigen::Matrix3d cov;
    cov << 1.0, 1.8, -0.2,   //
        1.8, 9.0, 0.0,       //
        -0.2, 0.0, 0.25;
    const Eigen::Matrix3d L = cov.llt().matrixL();
    const Eigen::Vector3d mean(2.0, -1.0, 0.5);
    Eigen::MatrixXd out(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Vector3d z;
        for (int k = 0; k < 3; ++k) z(k) = normals.next(rng);
        out.row(i) = (mean + L * z).transpose();
    }
    return out;
}

// Population mean and covariance (divisor n) of the rows.
inline void moments(const Eigen::MatrixXd& X, Eigen::RowVectorXd& mean, Eigen::MatrixXd& cov) {
    mean = X.colwise().mean();
    const Eigen::MatrixXd centred = X.rowwise() - mean;
    cov = centred.transpose() * centred / static_cast<double>(X.rows());
}

}  // namespace expander_test
