/*
 * Turns the resampling settings into row counts: the kept fraction follows the noise modulation,
 * that fraction becomes a count of real rows, and the number of synthetic rows follows from what
 * was kept. Every conversion from double goes through one saturating truncation, so extreme
 * products cannot overflow int32.
 */
#include "ostrel/resample_sizes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "pelm/ordering.h"

namespace ostrel {

std::int32_t truncate_to_int(double value) {
    if (std::isnan(value)) return 0;
    // Both bounds lie one past the int32 range and are exact doubles: 2147483647.5 still truncates
    // to a valid int32, while 2^31 itself would not.
    constexpr double kUpper = 2147483648.0;   // 2^31
    constexpr double kLower = -2147483649.0;  // -2^31 - 1
    if (value >= kUpper) return std::numeric_limits<std::int32_t>::max();
    if (value <= kLower) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

double kept_fraction(const OstrelConfig& config, double noise_modulation) {
    // With reduce_ratio 0.3 and noise_modulation 0.5, w is 0.5 and the fraction is 0.7 * 0.5 + 0.3
    // = 0.65.
    const double w = config.auto_noise ? 1.0 - noise_modulation : 0.0;
    return std::min(1.0, (1.0 - config.reduce_ratio) * w + config.reduce_ratio);
}

namespace {

// The element of rank `rank` (0-based) of v in ascending order; NaN ranks
// after every number.
double order_statistic(std::vector<double>& v, std::size_t rank) {
    // Reorders v in place; a second call on the same vector still works because nth_element
    // accepts any starting order.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rank), v.end(),
                     pelm::ascending_nan_last);
    return v[rank];
}

}  // namespace

std::int32_t kept_count(const OstrelConfig& config, double f, const Eigen::VectorXd& y) {
    const std::int32_t n = static_cast<std::int32_t>(y.size());
    const double n_d = static_cast<double>(n);
    // The floor of 10 ignores n, so n = 4 yields 10, more than there are rows.
    std::int32_t n_keep = std::max<std::int32_t>(10, truncate_to_int(f * n_d));
    if (!config.adaptive_reduce_ratio || n <= 10) return n_keep;

    std::vector<double> a(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) a[static_cast<std::size_t>(i)] = std::abs(y[i]);
    const double med = order_statistic(a, static_cast<std::size_t>(n / 2));
    const double p90 = order_statistic(a, static_cast<std::size_t>(truncate_to_int(n_d * 0.9)));
    // The 1e-12 avoids dividing by a zero median. A ratio of 5.5 gives r = 0.2, capped below at
    // 0.15, so f = 0.5 keeps 650 of 1000 rows. A NaN r fails both comparisons, truncates to 0 and
    // ends at the floor of 10.
    const double r = (p90 / (med + 1e-12) - 1.5) / 20.0;
    if (r < 0.0) {
        n_keep = truncate_to_int(f * n_d);
    } else {
        const double f2 = f + std::min(r, 0.15);
        n_keep = f2 > 1.0 ? n : truncate_to_int(f2 * n_d);
    }
    return std::max<std::int32_t>(10, n_keep);
}

std::int32_t expansion_count(const OstrelConfig& config, std::int32_t n, std::int32_t n_reduced,
                             double noise_modulation) {
    const double scale = std::max(0.1, noise_modulation);
    if (config.auto_expand && config.min_train_samples > n && config.expand_ratio == 0.0 &&
        config.min_train_samples > n_reduced) {
        // With n = 100, n_reduced = 60, min_train_samples = 5000 and scale 0.5, planned and target
        // are 1000 and (1000 - 60) * 0.5 = 470 rows are added. The product is 64-bit because 5n
        // can exceed int32.
        const std::int64_t planned = std::max<std::int64_t>(5 * static_cast<std::int64_t>(n), 1000);
        const std::int64_t target = std::min<std::int64_t>(config.min_train_samples, planned);
        return truncate_to_int(static_cast<double>(target - n_reduced) * scale);
    }
    if (config.expand_ratio > 0.0) {
        return truncate_to_int(config.expand_ratio * static_cast<double>(n) * scale);
    }
    return 0;
}

}  // namespace ostrel
