/*
 * Maps text names to generator kinds through one chain of exact comparisons. The throwing parser
 * delegates to that lookup, so both accept the same names, while the list for messages is a
 * separate literal that must be edited along with the chain.
 */
#include "pelm/generation_strategy.h"

#include <stdexcept>

namespace pelm {

std::optional<GenerationStrategy> find_generation_strategy(const std::string& name) {
    if (name == "epanechnikov" || name == "Epanechnikov") return Epanechnikov;
    if (name == "multivariate_kde" || name == "MultivariateKDE") return MultivariateKDE;
    if (name == "bootstrap" || name == "BootstrapNoise") return BootstrapNoise;
    if (name == "copula" || name == "UnivariateCopula") return UnivariateCopula;
    if (name == "auto" || name == "Auto") return Auto;
    if (name == "simplex_mixup" || name == "SimplexMixup") return SimplexMixup;
    if (name == "laplace" || name == "Laplace") return Laplace;
    return std::nullopt;
}

GenerationStrategy parse_generation_strategy(const std::string& name) {
    if (const std::optional<GenerationStrategy> kind = find_generation_strategy(name)) return *kind;
    throw std::invalid_argument("Unknown generation strategy: " + name);
}

const char* generation_strategy_names() {
    // A string literal in enum order; the pointer stays valid for the whole program.
    return "'epanechnikov', 'multivariate_kde', 'bootstrap', 'copula', 'auto', 'simplex_mixup', 'laplace'";
}

}  // namespace pelm
