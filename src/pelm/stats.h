#pragma once
// Population mean and spread (divisor n). A spread below 1e-8 counts as no
// spread at all and is replaced by 1, so standardising a constant gives zeros.

#include <Eigen/Dense>
#include <cmath>

namespace pelm {

inline constexpr double kMinSpread = 1e-8;

struct MeanSpread {
    double mean;
    double spread;  // population standard deviation, floored to 1 below 1e-8
};

// Sums run in index order so the result is reproducible bit for bit.
template <typename Derived>
MeanSpread population_mean_spread(const Eigen::DenseBase<Derived>& v) {
    const Eigen::Index n = v.size();
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += v(i);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = v(i) - mean;
        ss += d * d;
    }
    double spread = std::sqrt(ss / static_cast<double>(n));
    if (spread < kMinSpread) spread = 1.0;
    return {mean, spread};
}

}  // namespace pelm
