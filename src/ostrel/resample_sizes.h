#pragma once
// How many real rows a geometry resampling keeps and how many synthetic rows
// it adds, from the settings, the row count and the noise modulation.

#include <cstdint>

#include <Eigen/Core>

#include "ostrel/config.h"

namespace ostrel {

// Truncation toward zero of a double to int32, as a C cast does for values in
// range; values beyond the range saturate and NaN gives 0 instead of an
// undefined conversion.
std::int32_t truncate_to_int(double value);

// Fraction of the rows kept: reduce_ratio for a clean signal (nm = 1), rising
// linearly to all rows for pure noise (nm = 0), capped at 1. With auto_noise
// off, nm = 1.
double kept_fraction(const OstrelConfig& config, double noise_modulation);

// max(10, (int)(f * n)), then, with adaptive_reduce_ratio and n > 10, raised
// for heavy-tailed |y| (p90 / median above 1.5, by at most 0.15 of n).
std::int32_t kept_count(const OstrelConfig& config, double kept_fraction, const Eigen::VectorXd& y);

// Synthetic rows to draw: automatic expansion towards
// min(min_train_samples, max(5n, 1000)) rows for small sets when expand_ratio
// is exactly 0, else expand_ratio * n; both scaled by max(0.1, nm).
std::int32_t expansion_count(const OstrelConfig& config, std::int32_t n, std::int32_t n_reduced,
                             double noise_modulation);

}  // namespace ostrel
