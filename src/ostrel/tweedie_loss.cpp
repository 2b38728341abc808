/*
 * Computes the Tweedie unit deviance per target; at y = 0 only the mu^(2 - p) term remains.
 */
#include "ostrel/tweedie_loss.h"

#include <cmath>

namespace ostrel {

double TweedieLoss::deviance(double y, double mu) const {
    const double p = power();
    const double y_term = y > 0.0 ? std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) : 0.0;
    return 2.0 * (y_term - y * std::pow(mu, 1.0 - p) / (1.0 - p) + std::pow(mu, 2.0 - p) / (2.0 - p));
}

}  // namespace ostrel
