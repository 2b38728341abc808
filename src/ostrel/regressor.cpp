#include "ostrel/regressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "ostrel/held_out.h"
#include "pelm/parallel.h"

namespace ostrel {

OstrelRegressor::OstrelRegressor(OstrelConfig cfg) : OstrelBase(std::move(cfg)) {}

bool OstrelRegressor::absolute_loss() const { return config().loss == "absolute_error"; }

namespace {

// NaNs order last so that sorting and selection see a strict weak order.
bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The smallest value whose cumulative weight exceeds half the total weight
// (total > 0). Values of equal rank are interchangeable, so the order among
// ties does not matter.
double weighted_median(const Eigen::VectorXd& y, const Eigen::VectorXd& w, double total) {
    std::vector<Eigen::Index> order(static_cast<std::size_t>(y.size()));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::sort(order.begin(), order.end(), [&y](Eigen::Index a, Eigen::Index b) { return nan_last_less(y[a], y[b]); });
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

double OstrelRegressor::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) {
    const Eigen::Index n = y.size();
    double total = 0.0;
    if (sample_weight != nullptr) {
        for (Eigen::Index i = 0; i < n; ++i) total += (*sample_weight)[i];
    }
    const bool weighted = total > 0.0;
    if (!absolute_loss()) {
        double sum = 0.0;
        if (weighted) {
            for (Eigen::Index i = 0; i < n; ++i) sum += (*sample_weight)[i] * y[i];
            return sum / total;
        }
        for (Eigen::Index i = 0; i < n; ++i) sum += y[i];
        return sum / static_cast<double>(n);
    }
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (weighted) return weighted_median(y, *sample_weight, total);
    // Element of rank n/2: the upper median for even n.
    std::vector<double> copy(y.data(), y.data() + n);
    auto mid = copy.begin() + n / 2;
    std::nth_element(copy.begin(), mid, copy.end(), nan_last_less);
    return *mid;
}

Eigen::VectorXd OstrelRegressor::compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
    const Eigen::Index n = F.size();
    Eigen::VectorXd g(n);
    if (!absolute_loss()) {
        pelm::parallel_ranges(n, pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
            for (Eigen::Index i = b; i < e; ++i) g[i] = y[i] - F[i];
        });
        return g;
    }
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

double OstrelRegressor::validation_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                                       const Eigen::VectorXd* sample_weight) const {
    return absolute_loss() ? absolute_error_loss(y, F, sample_weight) : squared_error_loss(y, F, sample_weight);
}

Eigen::VectorXd OstrelRegressor::predict(const Eigen::MatrixXd& X) const { return predict_raw(X); }

}  // namespace ostrel
