#pragma once
// Column standardisation: zero mean and unit population spread per column, and
// the map back. Every column is standardised; the categorical mask is only
// validated and kept for callers that want it.

#include <Eigen/Dense>
#include <vector>

#include "pelm/matrix_view.h"

namespace pelm {

// Throws std::invalid_argument saying that the values of `column` are too
// large to standardise.
[[noreturn]] void throw_too_large(Eigen::Index column);

class Whitener {
public:
    Eigen::VectorXd means;      // column means of the fitted matrix
    Eigen::VectorXd scales;     // population spreads; a spread below 1e-8 becomes 1
    std::vector<bool> cat_mask; // stored as given, never consulted by the transforms
    bool fitted = false;

    // Throws std::invalid_argument when the mask length differs from the column
    // count, or when a column's mean or spread overflows (finite values near
    // the largest double); the Whitener is then left as it was.
    void fit(const MatrixView& X, const std::vector<bool>& cat_mask);

    // Z(i, j) = (X(i, j) - means[j]) / scales[j]
    Eigen::MatrixXd transform(const MatrixView& X) const;

    // X(i, j) = Z(i, j) * scales[j] + means[j]
    Eigen::MatrixXd inverse_transform(const Eigen::MatrixXd& Z) const;

private:
    void check_usable(const MatrixView& M, const char* what) const;
};

}  // namespace pelm
