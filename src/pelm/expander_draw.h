#pragma once
// Drawing kernels of the per-partition generators. Every draw for one sample
// is made before the next sample, in the fixed order each kernel documents, so
// a seed fully determines the block.

#include <Eigen/Dense>
#include <vector>

#include "pelm/partition_kde_params.h"
#include "pelm/pcg64.h"

namespace pelm {

// One partition's continuous draws: b rows x c columns, filled row by row.
using DrawBlock = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Fills every row of T (sized b x c by the caller) from the record's
// generator. Records whose strategy cannot be drawn (no bandwidth factor, no
// copula tables, fewer than two members for mixup) and Auto draw as
// Epanechnikov. Needs r.n_samples >= 1.
void draw_continuous_block(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                           DrawBlock& T);

// Per sample: member m (Lemire), then per column three uniforms on [-1, 1);
// the middle one is kept when the third has the largest magnitude, otherwise
// the third: an Epanechnikov variate on [-1, 1], scaled by std * scott_factor.
void draw_epanechnikov(const PartitionKDEParams& r, Pcg64& rng, DrawBlock& T);

// Per sample: member m, then c normals z; row = member + kde_cholesky * z.
void draw_multivariate_kde(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                           DrawBlock& T);

// Per sample: member m, then per column member + 0.1 * std * normal.
void draw_bootstrap_noise(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                          DrawBlock& T);

// Per sample: c normals z, w = copula_cholesky * z, each w_k mapped through
// the normal distribution function (clamped to [1e-6, 0.999999]) and the
// column's tabulated marginal inverse.
void draw_univariate_copula(const PartitionKDEParams& r, Pcg64& rng, NormalSource& normals,
                            DrawBlock& T);

// Per sample: members a and a2 (possibly equal), then lambda in [0, 1); the
// point a + lambda * (a2 - a).
void draw_simplex_mixup(const PartitionKDEParams& r, Pcg64& rng, DrawBlock& T);

// Per sample and column: one uniform through the Laplace inverse distribution
// function with the column's location and scale.
void draw_laplace(const PartitionKDEParams& r, Pcg64& rng, DrawBlock& T);

// Linear interpolation of the tabulated inverse at u: the first table position
// with probs[j] >= u is found by binary search; before the table the first
// quantile, past it the last.
double copula_marginal_inverse(const std::vector<double>& probs,
                               const std::vector<double>& quantiles, double u);

// The first value whose running frequency sum reaches U, or the last value
// when the sum never does. dist must not be empty.
std::int32_t binary_value_at(const BinaryDistribution& dist, double U);

}  // namespace pelm
