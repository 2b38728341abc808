#pragma once
// Generator kinds of the per-partition sample generators, and their names.

#include <cstdint>
#include <optional>
#include <string>

namespace pelm {

enum GenerationStrategy : std::int32_t {
    Epanechnikov = 0,      // product Epanechnikov kernel around a random member
    MultivariateKDE = 1,   // Gaussian kernel with a full bandwidth matrix
    BootstrapNoise = 2,    // random member plus small Gaussian noise
    UnivariateCopula = 3,  // Gaussian copula over empirical marginals
    Auto = 4,              // resolved per partition when fitting
    SimplexMixup = 5,      // random point between two random members
    Laplace = 6,           // independent Laplace marginals
};

// Exact, case-sensitive: the snake_case and the CamelCase name of each kind,
// or nothing for any other name. The one table of the names.
std::optional<GenerationStrategy> find_generation_strategy(const std::string& name);
// The same names; any other name throws std::invalid_argument.
GenerationStrategy parse_generation_strategy(const std::string& name);
// The snake_case names, quoted and comma-separated, for messages.
const char* generation_strategy_names();

}  // namespace pelm
