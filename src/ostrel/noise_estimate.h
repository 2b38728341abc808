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

// What the estimate reads of the rows, apart from the targets: its probe
// rows and, per probe, its nearest other rows (nearest first). Computed once,
// they serve estimates of any targets over the same rows.
struct NoiseProbes {
    Eigen::Index n = 0;            // rows they were drawn from
    std::int64_t k = 0;            // neighbours per probe (below 1: the estimate is 1)
    std::vector<int> rows;         // the probes
    std::vector<int> neighbours;   // rows.size() x k, row-major
    bool empty() const { return n == 0; }
};

// The probes of the estimate of rows X with `k` neighbours and `seed`, and
// their neighbour lists (the scratch as above).
NoiseProbes noise_probes(const Eigen::MatrixXd& X, std::int32_t k, std::int32_t seed, std::vector<double>& scratch);

// The estimate of targets y over the rows the probes were drawn from:
// estimate_noise_modulation(X, y, k, seed) equals
// noise_modulation_from_probes(noise_probes(X, k, seed), y) bit for bit.
double noise_modulation_from_probes(const NoiseProbes& probes, const Eigen::VectorXd& y);

}  // namespace ostrel
