/*
 * Turns the textual values of fit options into the enums and flag that a fit reads, and checks the
 * numeric options against their ranges. The parsers match exact, case-sensitive names and throw
 * std::invalid_argument quoting the rejected one, so a misspelling never falls back to a default.
 * The range check is a separate step on a filled FitOptions; it stops at the first bad value, and
 * nothing here keeps state.
 */
#include "ostrel/fit_options.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace ostrel {

LeafRule parse_leaf_rule(const std::string& name) {
    if (name == "gradient") return LeafRule::Gradient;
    if (name == "newton") return LeafRule::Newton;
    throw std::invalid_argument("leaf_rule must be 'gradient' or 'newton', got '" + name + "'");
}

MulticlassLoss parse_multiclass_loss(const std::string& name) {
    if (name == "one_vs_rest") return MulticlassLoss::OneVsRest;
    if (name == "softmax") return MulticlassLoss::Softmax;
    throw std::invalid_argument("multiclass_loss must be 'one_vs_rest' or 'softmax', got '" + name + "'");
}

SyntheticTargets parse_synthetic_targets(const std::string& name) {
    if (name == "carried") return SyntheticTargets::Carried;
    if (name == "clipped") return SyntheticTargets::Clipped;
    throw std::invalid_argument("synthetic_targets must be 'carried' or 'clipped', got '" + name + "'");
}

bool parse_noise_probes(const std::string& name) {
    if (name == "per_refit") return false;
    if (name == "per_block") return true;
    throw std::invalid_argument("noise_probes must be 'per_refit' or 'per_block', got '" + name + "'");
}

pelm::SplitStrategy parse_split_strategy(const std::string& name) {
    if (name == "random") return pelm::RandomPerFeature;
    if (name == "best") return pelm::BestSplit;
    throw std::invalid_argument("split_strategy must be 'random' or 'best', got '" + name + "'");
}

pelm::BinRule parse_bin_rule(const std::string& name) {
    if (name == "quantile") return pelm::BinRule::Quantile;
    if (name == "distinct") return pelm::BinRule::Distinct;
    throw std::invalid_argument("bin_rule must be 'quantile' or 'distinct', got '" + name + "'");
}

// The message calls the option "histograms", after the FitOptions field, not after this function.
pelm::HistogramRule parse_histogram_rule(const std::string& name) {
    if (name == "direct") return pelm::HistogramRule::Direct;
    if (name == "subtract") return pelm::HistogramRule::Subtract;
    throw std::invalid_argument("histograms must be 'direct' or 'subtract', got '" + name + "'");
}

namespace {

// Being [[noreturn]], it ends the calling check, so callers need no return after it. An integer
// option arrives converted to double.
[[noreturn]] void out_of_range(const char* option, const char* range, double value) {
    std::ostringstream msg;
    msg << option << " must be " << range << ", got " << value;
    throw std::invalid_argument(msg.str());
}

}  // namespace

void check_fit_options(const FitOptions& options) {
    // The range is tested in the positive and then negated, because a NaN fails every comparison:
    // writing min_hessian < 0.0 instead would let NaN through.
    if (!(std::isfinite(options.min_hessian) && options.min_hessian >= 0.0)) {
        out_of_range("min_hessian", "a finite number >= 0", options.min_hessian);
    }
    if (options.noise_every < 1) out_of_range("noise_every", "an integer >= 1", options.noise_every);
    const LossOptions& loss = options.loss;
    if (!(loss.alpha > 0.0 && loss.alpha < 1.0)) out_of_range("alpha", "in (0, 1)", loss.alpha);
    // An absent huber_delta passes, since the threshold is then derived from alpha; only a given
    // value is dereferenced and tested.
    if (loss.huber_delta && !(std::isfinite(*loss.huber_delta) && *loss.huber_delta > 0.0)) {
        out_of_range("huber_delta", "a finite number > 0", *loss.huber_delta);
    }
    // Both ends are excluded: 1.5 passes, while 1.0, 2.0 and NaN throw.
    if (!(loss.power > 1.0 && loss.power < 2.0)) out_of_range("power", "in (1, 2)", loss.power);
}

}  // namespace ostrel
