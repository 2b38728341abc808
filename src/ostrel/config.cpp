#include "ostrel/config.h"

#include <cstdio>

namespace ostrel {

std::string to_string(const OstrelConfig& config) {
    // The learning rate is printed in the fixed "%f" form (six decimals).
    char lr[512];
    std::snprintf(lr, sizeof lr, "%f", config.learning_rate);
    return "<OstrelConfig n_rounds=" + std::to_string(config.n_rounds) + " lr=" + lr +
           " max_depth=" + std::to_string(config.max_depth) + ">";
}

}  // namespace ostrel
