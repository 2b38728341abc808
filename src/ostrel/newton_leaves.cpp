/*
 * Turns per-row gradients and hessians into one Newton value per leaf, by summing both over each
 * leaf's rows and passing the sums to newton_step.
 */
#include "ostrel/newton_leaves.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

double newton_step(double g_sum, double h_sum, double min_hessian, double scale) {
    // min_hessian is a floor on the divisor, not an added term: sums 6 and 2 with floor 0.5 and
    // scale 2/3 give 2.
    const double value = scale * (g_sum / std::max(h_sum, min_hessian));
    // An empty leaf with a floor of 0 divides 0 by 0; the NaN becomes 0.
    return std::isfinite(value) ? value : 0.0;
}

std::vector<double> newton_leaf_values(const Eigen::VectorXi& leaf_of_row, std::int32_t n_leaves,
                                       const Eigen::VectorXd& g, const Eigen::VectorXd& h,
                                       const Eigen::VectorXd* w, double min_hessian, double scale) {
    const std::size_t leaves = static_cast<std::size_t>(std::max(n_leaves, 0));
    std::vector<double> gradient(leaves, 0.0);
    std::vector<double> hessian(leaves, 0.0);
    // One pass in row order: every leaf adds its own rows in increasing order.
    for (Eigen::Index r = 0; r < leaf_of_row.size(); ++r) {
        // Leaf ids must lie in [0, n_leaves), as they index the sums directly.
        const std::size_t l = static_cast<std::size_t>(leaf_of_row[r]);
        if (w == nullptr) {
            gradient[l] += g[r];
            hessian[l] += h[r];
        } else {
            gradient[l] += (*w)[r] * g[r];
            hessian[l] += (*w)[r] * h[r];
        }
    }
    std::vector<double> values(leaves);
    for (std::size_t l = 0; l < leaves; ++l) values[l] = newton_step(gradient[l], hessian[l], min_hessian, scale);
    return values;
}

}  // namespace ostrel
