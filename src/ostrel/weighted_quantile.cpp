/*
 * Picks quantiles by rank and turns per-leaf residuals into leaf values. An unweighted vector goes
 * through a partial selection; weighted pairs are sorted and scanned until their running weight
 * reaches the target, falling back to the unweighted path when no weight is positive. Leaf values
 * come from grouping residuals by leaf and handing each non-empty group to the caller's rule.
 */
#include "ostrel/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "pelm/ordering.h"

namespace ostrel {

double quantile_of(std::vector<double>& values, double alpha) {
    const std::size_t n = values.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // The first rank r (from 0) whose count r + 1 reaches alpha n.
    const double reach = std::ceil(alpha * static_cast<double>(n));
    // Testing reach first keeps alpha = 0 from wrapping the unsigned subtraction. With n = 5 and
    // alpha = 0.5, reach is 3 and the rank is 2.
    const std::size_t rank = reach <= 1.0 ? 0 : std::min(n - 1, static_cast<std::size_t>(reach) - 1);
    auto at = values.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(values.begin(), at, values.end(), pelm::ascending_nan_last);
    return *at;
}

double weighted_quantile_of(std::vector<std::pair<double, double>>& weighted, double alpha) {
    double total = 0.0;
    for (const auto& [value, weight] : weighted) {
        if (weight > 0.0) total += weight;
    }
    if (!(total > 0.0)) {
        std::vector<double> values;
        values.reserve(weighted.size());
        for (const auto& entry : weighted) values.push_back(entry.first);
        return quantile_of(values, alpha);
    }
    std::sort(weighted.begin(), weighted.end(),
              [](const auto& a, const auto& b) { return pelm::ascending_nan_last(a.first, b.first); });
    const double reach = alpha * total;
    double cumulative = 0.0;
    double last = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [value, weight] : weighted) {
        // Without this skip, alpha = 0 would return the smallest value even if its weight were 0,
        // since 0 >= 0 holds at once.
        if (!(weight > 0.0)) continue;
        cumulative += weight;
        last = value;
        // Values 1, 2, 3 with weights 1, 1, 2 and alpha = 0.5 give reach 2, so 2 is returned.
        if (cumulative >= reach) return value;
    }
    // Rounding kept the running sum below alpha times a total summed in
    // another order: the largest value of positive weight.
    return last;
}

double weighted_quantile(const Eigen::VectorXd& y, const Eigen::VectorXd* w, double alpha) {
    if (w == nullptr) {
        std::vector<double> values(y.data(), y.data() + y.size());
        return quantile_of(values, alpha);
    }
    std::vector<std::pair<double, double>> weighted(static_cast<std::size_t>(y.size()));
    for (Eigen::Index i = 0; i < y.size(); ++i) weighted[static_cast<std::size_t>(i)] = {y[i], (*w)[i]};
    return weighted_quantile_of(weighted, alpha);
}

std::vector<double> residual_leaf_values(const LeafRows& rows,
                                         const std::function<double(WeightedResiduals&)>& rule) {
    std::vector<WeightedResiduals> leaves(static_cast<std::size_t>(std::max(rows.n_leaves, 0)));
    for (Eigen::Index r = 0; r < rows.leaf_of_row.size(); ++r) {
        // Leaf indices must lie in [0, n_leaves), as nothing checks them here.
        leaves[static_cast<std::size_t>(rows.leaf_of_row[r])].emplace_back(rows.t[r] - rows.F[r],
                                                                           rows.w ? (*rows.w)[r] : 1.0);
    }
    std::vector<double> values;
    values.reserve(leaves.size());
    for (WeightedResiduals& leaf : leaves) values.push_back(leaf.empty() ? 0.0 : rule(leaf));
    return values;
}

}  // namespace ostrel
