#include "ostrel/absolute_error_loss.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "ostrel/held_out.h"
#include "pelm/ordering.h"

namespace ostrel {

namespace {

// The smallest value whose cumulative weight exceeds half the total weight
// (total > 0). Values of equal rank are interchangeable, so the order among
// ties does not matter.
double weighted_median(const Eigen::VectorXd& y, const Eigen::VectorXd& w, double total) {
    std::vector<Eigen::Index> order(static_cast<std::size_t>(y.size()));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::sort(order.begin(), order.end(), [&y](Eigen::Index a, Eigen::Index b) { return pelm::ascending_nan_last(y[a], y[b]); });
    const double half = total * 0.5;
    double cumulative = 0.0;
    double last = std::numeric_limits<double>::quiet_NaN();
    for (const Eigen::Index i : order) {
        if (!(w[i] > 0.0)) continue;
        cumulative += w[i];
        last = y[i];
        if (cumulative > half) return y[i];
    }
    // Only reachable when rounding keeps the running sum at or below half of
    // a total summed in another order: the largest value of positive weight.
    return last;
}

}  // namespace

double AbsoluteErrorLoss::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) const {
    const Eigen::Index n = y.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    double total = 0.0;
    if (sample_weight != nullptr) {
        for (Eigen::Index i = 0; i < n; ++i) total += (*sample_weight)[i];
    }
    if (total > 0.0) return weighted_median(y, *sample_weight, total);
    // Element of rank n/2: the upper median for even n.
    std::vector<double> copy(y.data(), y.data() + n);
    auto mid = copy.begin() + median_rank(n);
    std::nth_element(copy.begin(), mid, copy.end(), pelm::ascending_nan_last);
    return *mid;
}

Eigen::VectorXd AbsoluteErrorLoss::gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    const Eigen::Index n = F.size();
    Eigen::VectorXd g(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double diff = y[i] - F[i];
        if (diff > 0.0) {
            g[i] = 1.0;
        } else if (diff < 0.0) {
            g[i] = -1.0;
        } else if (diff == 0.0) {
            g[i] = 0.0;
        } else {
            g[i] = diff;  // NaN stays NaN
        }
    }
    return g;
}

double AbsoluteErrorLoss::loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                               const Eigen::VectorXd* sample_weight) const {
    return absolute_error_loss(y, F, sample_weight);
}

}  // namespace ostrel
