#pragma once
// The parts of the noise estimate its tests look at one by one: the probe
// rows, the probe-distance entries, and the two ways of finding each probe's
// neighbours (one distance product, or the bounded scan) that must agree bit
// for bit.

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace ostrel {
namespace detail {

// Every row when there are fewer than 500; otherwise the first 500 of a
// shuffle of all rows with MT19937 and the standard library's shuffle.
std::vector<int> noise_probe_rows(Eigen::Index n, std::int32_t seed);

// The m x n probe-distance matrix from one dense product: the product is
// scaled by -2, then the probe norms are added, then the row norms, and
// negatives are clamped to 0. Row-major, in `scratch` (grown as needed).
void probe_distance_product(const Eigen::MatrixXd& X, const std::vector<int>& probes,
                            std::vector<double>& scratch);

// Whether entry_distance() reproduces every entry of probe_distance_product()
// for a probe set of m rows of an n x d matrix: it depends on the shapes and
// on how the matrix library blocks that product.
bool entrywise_distances_apply(Eigen::Index n, Eigen::Index d, Eigen::Index m);

// Entry (probe, j) of probe_distance_product(), computed alone: `probe_row`
// holds the probe's d coordinates and `probe_norm` its squared norm.
double entry_distance(const Eigen::MatrixXd& X, const double* probe_row, double probe_norm, Eigen::Index j);

// For each probe: the mean target of its k_e nearest other rows, the nearest
// k_e + 1 rows being chosen as a partial sort of all row numbers by distance
// chooses them (a max-heap of the first k_e + 1, a later row replacing the top
// only when strictly nearer, then the heap sorted). `by_product` uses the
// whole distance product. `by_scan` scans the rows in chunks on the engine's
// threads, skipping exactly those rows a single-precision screen proves
// cannot enter the heap; it needs entrywise_distances_apply() and returns
// false (leaving `local` unusable) when a coordinate is not finite or exceeds
// 1e15 in magnitude, where the screen's bound does not hold.
Eigen::VectorXd neighbour_means_by_product(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                           const std::vector<int>& probes, std::int64_t k_e,
                                           std::vector<double>& scratch);
bool neighbour_means_by_scan(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& probes,
                             std::int64_t k_e, Eigen::VectorXd& local);

// The neighbours the means above average: per probe its k_e nearest other
// rows, nearest first (row-major, probes.size() x k_e), by the product or by
// the scan (false under the scan's conditions above).
std::vector<int> neighbour_lists_by_product(const Eigen::MatrixXd& X, const std::vector<int>& probes,
                                            std::int64_t k_e, std::vector<double>& scratch);
bool neighbour_lists_by_scan(const Eigen::MatrixXd& X, const std::vector<int>& probes, std::int64_t k_e,
                             std::vector<int>& lists);
// Each probe's mean target over its list, summed in list order.
Eigen::VectorXd means_of_lists(const std::vector<int>& lists, std::int64_t k_e, const Eigen::VectorXd& y);

}  // namespace detail
}  // namespace ostrel
