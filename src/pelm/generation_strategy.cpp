#include "pelm/generation_strategy.h"

#include <stdexcept>

namespace pelm {

GenerationStrategy parse_generation_strategy(const std::string& name) {
    if (name == "epanechnikov" || name == "Epanechnikov") return Epanechnikov;
    if (name == "multivariate_kde" || name == "MultivariateKDE") return MultivariateKDE;
    if (name == "bootstrap" || name == "BootstrapNoise") return BootstrapNoise;
    if (name == "copula" || name == "UnivariateCopula") return UnivariateCopula;
    if (name == "auto" || name == "Auto") return Auto;
    if (name == "simplex_mixup" || name == "SimplexMixup") return SimplexMixup;
    if (name == "laplace" || name == "Laplace") return Laplace;
    throw std::invalid_argument("Unknown generation strategy: " + name);
}

}  // namespace pelm
