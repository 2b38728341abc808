/*
 * Computes one row's Poisson deviance; a count of 0 costs 2 mu.
 */
#include "ostrel/poisson_loss.h"

#include <cmath>

namespace ostrel {

double PoissonLoss::deviance(double y, double mu) const {
    // At y = 0 the product would be 0 times minus infinity, a NaN.
    const double y_log = y > 0.0 ? y * std::log(y / mu) : 0.0;
    return 2.0 * (y_log - y + mu);
}

}  // namespace ostrel
