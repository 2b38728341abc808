/*
 * Refuses unusable training input with messages that name the offending value or position. The
 * matrix check runs the shape check before it scans entries; weights are checked separately
 * against a given row count.
 */
#include "ostrel/fit_checks.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "pelm/tree_params.h"

namespace ostrel {

void check_training_matrix(const pelm::MatrixView& X, const OstrelConfig& config, bool missing_ok) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    check_training_shape(n, d, config);
    // Scans column by column, so the position reported is the first in column order, not the one
    // with the lowest row.
    for (Eigen::Index j = 0; j < d; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            // missing_ok lets NaN through but still refuses infinity.
            if (!std::isfinite(X(i, j)) && !(missing_ok && std::isnan(X(i, j)))) {
                throw std::invalid_argument(std::string(missing_ok ? "X contains infinity" : "X contains NaN or infinity") + " at row " + std::to_string(i) +
                                            ", column " + std::to_string(j));
            }
        }
    }
}

void check_training_shape(Eigen::Index n, Eigen::Index d, const OstrelConfig& config) {
    if (n < 1 || d < 1) {
        throw std::invalid_argument("fit needs a non-empty X, got " + std::to_string(n) + " rows and " +
                                    std::to_string(d) + " columns");
    }
    if (n > INT32_MAX) throw std::invalid_argument("fit: too many rows (" + std::to_string(n) + ")");
    // Depth 29 makes the 2 << max_depth below 1073741824, which fits an int; depth 30 would
    // overflow it.
    if (config.max_depth < 0 || config.max_depth >= 30) {
        throw std::invalid_argument("max_depth must be between 0 and 29, got " +
                                    std::to_string(config.max_depth));
    }
    // Refused before any round, so that a failed fit changes nothing.
    pelm::check_tree_capacity(config.max_depth, 2 << config.max_depth, config.min_samples_leaf);
}

void check_sample_weight(const Eigen::VectorXd& w, Eigen::Index rows, const char* name, const char* matrix) {
    const std::string who(name);
    if (w.size() != rows) {
        throw std::invalid_argument(who + " has " + std::to_string(w.size()) + " entries but " + matrix + " has " +
                                    std::to_string(rows) + " rows");
    }
    double total = 0.0;
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        if (!std::isfinite(w[i])) {
            throw std::invalid_argument(who + " contains NaN or infinity at row " + std::to_string(i));
        }
        if (w[i] < 0.0) {
            // A stream keeps small values readable: -1e-9 prints as -1e-09, where std::to_string
            // would show -0.000000.
            std::ostringstream value;
            value << w[i];
            throw std::invalid_argument(who + " must be >= 0, got " + value.str() + " at row " + std::to_string(i));
        }
        total += w[i];
    }
    if (!(total > 0.0)) {
        throw std::invalid_argument(who + " sums to 0: at least one row needs a positive weight");
    }
    // Finite weights can still overflow when added: two of 1e308 exceed the largest double.
    if (!std::isfinite(total)) throw std::invalid_argument(who + " sums to infinity: scale the weights down");
}

}  // namespace ostrel
