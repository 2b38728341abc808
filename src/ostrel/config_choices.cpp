/*
 * Turns the text settings of a configuration into enum values by exact string comparison. The find
 * functions report an unknown name as an empty optional; partitioner_code and
 * generation_strategy_code replace that with a default, while check_config_names turns it into an
 * exception. regression_loss_code compares the text itself and skips the table. No mutable state
 * is kept, so the calls can come in any order.
 */
#include "ostrel/config_choices.h"

#include <stdexcept>
#include <utility>

namespace ostrel {

namespace {

[[noreturn]] void unknown_name(const char* setting, const char* valid, const std::string& name) {
    // Converting the setting to std::string first makes each + a string concatenation; two char
    // pointers cannot be added.
    throw std::invalid_argument(std::string(setting) + " must be one of " + valid + ", got '" + name + "'");
}

}  // namespace

std::optional<RegressionLoss> find_regression_loss(const std::string& name) {
    // A new loss needs a row here and its name in regression_loss_names, which is separate text.
    static const std::pair<const char*, RegressionLoss> kLosses[] = {
        {"squared_error", RegressionLoss::SquaredError}, {"absolute_error", RegressionLoss::AbsoluteError},
        {"quantile", RegressionLoss::Quantile},          {"poisson", RegressionLoss::Poisson},
        {"gamma", RegressionLoss::Gamma},                {"tweedie", RegressionLoss::Tweedie},
        {"huber", RegressionLoss::Huber},
    };
    for (const auto& [known, loss] : kLosses) {
        if (name == known) return loss;
    }
    return std::nullopt;
}

const char* regression_loss_names() {
    return "'squared_error', 'absolute_error', 'quantile', 'poisson', 'gamma', 'tweedie', 'huber'";
}

std::optional<pelm::Partitioner> find_partitioner(const std::string& name) {
    if (name == "pelm") return pelm::Partitioner::Pairwise;
    if (name == "dorn") return pelm::Partitioner::Dorn;
    if (name == "fastpelm" || name == "fastdorn") return pelm::Partitioner::RowSum;
    if (name == "pyramid_dorn") return pelm::Partitioner::Pyramid;
    return std::nullopt;
}

// Not built on find_regression_loss: "huber" has a row in that table, yet gives SquaredError here.
RegressionLoss regression_loss_code(const std::string& name) {
    return name == "absolute_error" ? RegressionLoss::AbsoluteError : RegressionLoss::SquaredError;
}

pelm::Partitioner partitioner_code(const std::string& name) {
    return find_partitioner(name).value_or(pelm::Partitioner::Pairwise);
}

pelm::GenerationStrategy generation_strategy_code(const std::string& name) {
    return pelm::find_generation_strategy(name).value_or(pelm::Epanechnikov);
}

// Stops at the first bad name, in the order loss, partitioner, generation strategy; the loss is
// not looked at when `regression` is false.
void check_config_names(const OstrelConfig& config, bool regression) {
    if (regression && !find_regression_loss(config.loss)) {
        unknown_name("loss", regression_loss_names(), config.loss);
    }
    if (!find_partitioner(config.partitioner)) {
        unknown_name("partitioner", "'pelm', 'dorn', 'fastpelm', 'fastdorn', 'pyramid_dorn'", config.partitioner);
    }
    if (!config.generation_strategy.empty() && !pelm::find_generation_strategy(config.generation_strategy)) {
        unknown_name("generation_strategy", pelm::generation_strategy_names(), config.generation_strategy);
    }
}

}  // namespace ostrel
