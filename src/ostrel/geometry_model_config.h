#pragma once
// The configuration a geometry resampling gives a new geometry model, built
// from the estimator's settings and the round that creates the model.

#include <cstdint>
#include <string>

#include "ostrel/config.h"
#include "ostrel/config_choices.h"
#include "pelm/generation_strategy.h"
#include "pelm/pelm_config.h"

namespace ostrel {

// "auto" for a bandwidth not greater than 0 or NaN, else the "%f" text
// (0.25 -> "0.250000").
std::string bandwidth_text(double bandwidth);

// The configured y_weight in single precision, rounded to nearest; values that
// round beyond the float range become the infinity of their sign.
float single_precision_weight(double y_weight);

// The model of round `round`: 50 partitions of at least 20 rows unless
// configured, depth 10, 16 bins, 4 threads, seed random_state + round.
pelm::PELMConfig geometry_model_config(const OstrelConfig& config, std::int32_t round);

}  // namespace ostrel
