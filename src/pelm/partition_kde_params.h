#pragma once
// The fitted sample generator of one partition: plain values only (a copy of
// the partition's points included), so drawing never refers back to the
// training matrix. c is the number of continuous columns, n the point count.

#include <Eigen/Dense>
#include <cstdint>
#include <utility>
#include <vector>

#include "pelm/generation_strategy.h"

namespace pelm {

// Copula marginals are tabulated at this many evenly spaced probabilities.
inline constexpr int kCopulaTableSize = 2000;

// (value, frequency) pairs of one binary column, ascending by value.
using BinaryDistribution = std::vector<std::pair<std::int32_t, double>>;

struct PartitionKDEParams {
    std::int32_t partition_id = -1;
    std::int32_t n_samples = 0;  // 0: a partition without points, never drawn from
    std::vector<double> feature_std;    // c: sqrt(population variance + 1e-8)
    std::vector<double> laplace_scale;  // c, Laplace only: max(1.4826 * MAD, 1e-8)
    Eigen::VectorXd laplace_loc;        // c, Laplace only: column means
    Eigen::MatrixXd kde_cholesky;       // c x c, MultivariateKDE only: lower factor of the bandwidth
    Eigen::MatrixXd points;             // n x c
    std::vector<std::vector<double>> copula_quantiles;  // c tables, UnivariateCopula only
    std::vector<std::vector<double>> copula_probs;      // c tables of t / 1999
    Eigen::MatrixXd copula_cholesky;    // c x c: lower factor of the normal-score correlation
    std::vector<BinaryDistribution> binary_dist;  // one per binary column
    double scott_factor = 1.0;          // n^(-1/(c+4))
    GenerationStrategy strategy = Auto; // the kind actually fitted, never Auto once fitted
};

}  // namespace pelm
