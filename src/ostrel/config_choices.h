#pragma once
// The settings of OstrelConfig that name a choice (the regression loss, the
// geometry model's partitioner and generation strategy), each read through
// one table. The engine reads the names leniently, as the configuration
// record documents: an unknown name takes the default choice. A fit through
// the package checks them first (check_config_names), so that a misspelt
// name is an error there instead of a silent default.

#include <optional>
#include <string>

#include "ostrel/config.h"
#include "pelm/generation_strategy.h"
#include "pelm/pelm_config.h"

namespace ostrel {

// The regressor's loss.
enum class RegressionLoss { SquaredError, AbsoluteError, Quantile, Poisson, Gamma, Tweedie, Huber };

// "squared_error", "absolute_error", "quantile", "poisson", "gamma",
// "tweedie", "huber", or nothing for any other name.
std::optional<RegressionLoss> find_regression_loss(const std::string& name);
// The valid loss names, quoted and comma-separated.
const char* regression_loss_names();
// "pelm", "dorn", "fastpelm" / "fastdorn", "pyramid_dorn", or nothing.
std::optional<pelm::Partitioner> find_partitioner(const std::string& name);

// Lenient reads: exactly "absolute_error" is the absolute loss, any other
// text squared error (the other losses are chosen by the fit's options,
// fit_options.h).
RegressionLoss regression_loss_code(const std::string& name);
// Exact, case-sensitive: "dorn", "fastpelm" and "fastdorn", "pyramid_dorn";
// any other text is the default method.
pelm::Partitioner partitioner_code(const std::string& name);
// Exact, case-sensitive, snake_case or CamelCase; any other text (the empty
// one included) is Epanechnikov. Never throws.
pelm::GenerationStrategy generation_strategy_code(const std::string& name);

// Throws std::invalid_argument, naming the setting and its valid values,
// for a partitioner or a generation strategy no table knows (an empty
// generation strategy means "epanechnikov"), and with `regression` for a
// loss no table knows.
void check_config_names(const OstrelConfig& config, bool regression);

}  // namespace ostrel
