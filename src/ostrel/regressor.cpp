#include "ostrel/regressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "ostrel/held_out.h"

namespace ostrel {

OstrelRegressor::OstrelRegressor(OstrelConfig cfg) : OstrelBase(std::move(cfg)) {}

bool OstrelRegressor::absolute_loss() const { return config.loss == "absolute_error"; }

double OstrelRegressor::initial_prediction(const Eigen::VectorXd& y) {
    const Eigen::Index n = y.size();
    if (!absolute_loss()) {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) sum += y[i];
        return sum / static_cast<double>(n);
    }
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // Element of rank n/2: the upper median for even n. NaNs order last so the
    // selection always sees a strict weak order.
    std::vector<double> copy(y.data(), y.data() + n);
    auto mid = copy.begin() + n / 2;
    std::nth_element(copy.begin(), mid, copy.end(), [](double a, double b) {
        return a < b || (!std::isnan(a) && std::isnan(b));
    });
    return *mid;
}

Eigen::VectorXd OstrelRegressor::compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
    const Eigen::Index n = F.size();
    Eigen::VectorXd g(n);
    if (!absolute_loss()) {
        for (Eigen::Index i = 0; i < n; ++i) g[i] = y[i] - F[i];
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

double OstrelRegressor::validation_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    return absolute_loss() ? absolute_error_loss(y, F) : squared_error_loss(y, F);
}

Eigen::VectorXd OstrelRegressor::predict(const Eigen::MatrixXd& X) const { return predict_raw(X); }

}  // namespace ostrel
