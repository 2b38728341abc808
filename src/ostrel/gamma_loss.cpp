/*
 * Computes the unit deviance, which is 0 when mu equals y.
 */
#include "ostrel/gamma_loss.h"

#include <cmath>

namespace ostrel {

double GammaLoss::deviance(double y, double mu) const { return 2.0 * (std::log(mu / y) + y / mu - 1.0); }

}  // namespace ostrel
