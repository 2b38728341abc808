#pragma once
// How much of the target signal the local geometry explains, as a number in
// [0, 1]: near 1 when targets vary smoothly over the rows (little noise), near
// 0 when neighbouring rows disagree about as much as random rows (mostly noise).

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace ostrel {

// A k-nearest-neighbour smoother on up to 500 probe rows: the variance of the
// probes' neighbour averages over the variance of y, mapped linearly so that a
// ratio of 0.15 or less gives 0 and 0.6 or more gives 1. Constant targets give
// 0; a neighbour count below 1 gives 1. Pure: no state, safe to call
// concurrently. From 500 rows up the rows are scanned in chunks of bounded
// size (probes in parallel on the engine's threads, the result the same on any
// number of them); smaller inputs use one m x n distance product.
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 std::int32_t k, std::int32_t seed);

// The same estimate with caller-owned storage for the distance product when
// one is built (inputs below 500 rows, or coordinates the scan cannot take;
// grown when needed, never shrunk): the resampling calls it at every refit of
// a fit and keeps the memory between calls.
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 std::int32_t k, std::int32_t seed, std::vector<double>& scratch);

}  // namespace ostrel
