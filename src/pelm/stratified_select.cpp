/*
 * Draws one random key per point from a generator seeded by the caller and ranks the point numbers
 * by key, so the same seed, row count and budget give the same sample.
 */
#include "pelm/stratified_select.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "pelm/ordering.h"
#include "pelm/pcg64.h"

namespace pelm {

std::vector<std::int32_t> stratified_select(const Eigen::MatrixXd& X, std::int32_t budget,
                                            std::uint64_t seed) {
    const std::int32_t n = static_cast<std::int32_t>(X.rows());
    if (budget < 0)
        throw std::invalid_argument("stratified_select: budget must be non-negative, got " +
                                    std::to_string(budget) + " for " + std::to_string(n) +
                                    " points");
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Also returns the empty list for an empty X, and leaves only budget < n for the partial sort
    // below.
    if (budget >= n) return order;

    Pcg64 rng(seed);
    std::vector<double> keys(static_cast<std::size_t>(n));
    // Keys 0.7, 0.1, 0.4 with a budget of 2 select points 1 and 2.
    for (double& key : keys) key = rng.uniform();

    // Heap-based partial sort: the budget smallest keys, ascending.
    std::partial_sort(order.begin(), order.begin() + budget, order.end(), ascending_by(keys));
    order.resize(static_cast<std::size_t>(budget));
    return order;
}

}  // namespace pelm
