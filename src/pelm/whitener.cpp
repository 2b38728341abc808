/*
 * Learns a mean and a spread per column, then maps matrices to standardised values and back with
 * them. Both transforms pass through check_usable first, so fit must have succeeded once, and the
 * matrix must have as many columns as the fitted one.
 */
#include "pelm/whitener.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "pelm/stats.h"

namespace pelm {

void throw_too_large(Eigen::Index column) {
    throw std::invalid_argument("the values of column " + std::to_string(column) +
                                " are too large to standardise (their mean, spread or "
                                "standardised values overflow a double)");
}

void Whitener::fit(const MatrixView& X, const std::vector<bool>& mask) {
    if (static_cast<Eigen::Index>(mask.size()) != X.cols())
        throw std::invalid_argument("cat_mask size must match X columns");
    const Eigen::Index d = X.cols();
    // Results are collected in locals because a later column may still throw; the members are
    // replaced only after the last column has passed, so a failed refit keeps the earlier fit
    // usable.
    Eigen::VectorXd new_means(d), new_scales(d);
    for (Eigen::Index j = 0; j < d; ++j) {
        const MeanSpread ms = population_mean_spread(X.col(j));
        // Checks the computed statistics rather than the inputs, so a NaN or infinity in either
        // one also ends here.
        if (!std::isfinite(ms.mean) || !std::isfinite(ms.spread)) throw_too_large(j);
        new_means(j) = ms.mean;
        new_scales(j) = ms.spread;
    }
    cat_mask = mask;
    means = std::move(new_means);
    scales = std::move(new_scales);
    fitted = true;
}

void Whitener::check_usable(const MatrixView& M, const char* what) const {
    if (!fitted) throw std::runtime_error("Whitener not fitted");
    // A different column count would read past the fitted means and scales.
    if (M.cols() != means.size())
        throw std::invalid_argument(std::string(what) + ": matrix has " +
                                    std::to_string(M.cols()) + " columns, Whitener was fitted on " +
                                    std::to_string(means.size()));
}

Eigen::MatrixXd Whitener::transform(const MatrixView& X) const {
    check_usable(X, "transform");
    Eigen::MatrixXd Z(X.rows(), X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const double m = means(j), s = scales(j);
        // With mean 10 and scale 2, the value 14 becomes 2, and inverse_transform returns 2 * 2 +
        // 10 = 14. Scales must be non-zero here.
        for (Eigen::Index i = 0; i < X.rows(); ++i) Z(i, j) = (X(i, j) - m) / s;
    }
    return Z;
}

Eigen::MatrixXd Whitener::inverse_transform(const Eigen::MatrixXd& Z) const {
    check_usable(Z, "inverse_transform");
    Eigen::MatrixXd X(Z.rows(), Z.cols());
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
        const double m = means(j), s = scales(j);
        for (Eigen::Index i = 0; i < Z.rows(); ++i) X(i, j) = Z(i, j) * s + m;
    }
    return X;
}

}  // namespace pelm
