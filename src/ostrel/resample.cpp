// The geometry resampling in its steps: check the inputs, fit or refit the
// model, estimate the noise, select the kept rows, draw synthetic rows, and
// label them from their nearest kept rows (with the optional corrections).

#include "ostrel/resample.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/fit_interrupt.h"
#include "ostrel/geometry_model_config.h"
#include "ostrel/knn_assign.h"
#include "ostrel/noise_estimate.h"
#include "ostrel/resample_sizes.h"
#include "ostrel/row_gather.h"
#include "ostrel/synthetic_corrections.h"
#include "ostrel/training_block.h"
#include "pelm/orthant_stratified.h"
#include "pelm/pelm.h"
#include "pelm/selective_target.h"

namespace ostrel {

namespace {

struct MeanVariance {
    double mean;
    double variance;  // population variance (divisor n)
};

MeanVariance mean_variance(const Eigen::VectorXd& y) {
    const Eigen::Index n = y.size();
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += y[i];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double d = y[i] - mean;
        ss += d * d;
    }
    return {mean, ss / static_cast<double>(n)};
}

void check_inputs(const pelm::MatrixView& X, const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight,
                  const std::shared_ptr<pelm::PELM>& slot, bool first_fit) {
    if (y.size() != X.rows()) {
        throw std::invalid_argument("do_resample: y has " + std::to_string(y.size()) + " entries but X has " +
                                    std::to_string(X.rows()) + " rows");
    }
    if (sample_weight != nullptr && sample_weight->size() != X.rows()) {
        throw std::invalid_argument("do_resample: sample_weight has " + std::to_string(sample_weight->size()) +
                                    " entries but X has " + std::to_string(X.rows()) + " rows");
    }
    if (!first_fit && (slot->X_z.rows() != X.rows() || slot->geometry_target.size() != X.rows())) {
        throw std::invalid_argument("do_resample: the geometry model was fitted on " +
                                    std::to_string(slot->X_z.rows()) + " rows, got " + std::to_string(X.rows()));
    }
}

// A new model of round `round` fitted on (X, y).
std::shared_ptr<pelm::PELM> new_model(const OstrelConfig& config, const pelm::MatrixView& X,
                                      const Eigen::VectorXd& y, std::int32_t round, bool within_fit) {
    auto fresh = std::make_shared<pelm::PELM>(geometry_model_config(config, round));
    // Synthetic rows are drawn only for small training sets: generators are
    // prepared when first drawn from, not at every fit and refit.
    fresh->defer_generators = true;
    // Within a fit the fit holds the rows itself: the model gets its copy
    // when the fit ends, not for the length of the fit.
    fresh->keep_rows = !within_fit;
    fresh->fit(X, Eigen::VectorXd(y));
    return fresh;
}

// The y_weight of a refit: scaled by the absolute correlation of y with the
// model's geometry target when adaptive (traced), the configured one
// otherwise.
double refit_y_weight(const OstrelConfig& config, FittedModel& diagnostics, const pelm::PELM& m,
                      const Eigen::VectorXd& y, const MeanVariance& mv, bool has_spread) {
    if (!config.adaptive_y_weight || !has_spread) return config.y_weight;
    const double sigma = std::sqrt(mv.variance);
    const Eigen::VectorXd& g = m.geometry_target;
    double s = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) s += (y[i] - mv.mean) * g[i];
    const double rho = s / (sigma * static_cast<double>(y.size() - 1));
    const double a = std::isnan(rho) ? 1.0 : std::min(std::abs(rho), 1.0);
    diagnostics.rho_trace.push_back(a);
    const double yw = a * config.y_weight;
    diagnostics.yw_eff_trace.push_back(yw);
    return yw;
}

// The target the model is refitted to: y, or with y_geom_coupling the blend
// of the geometry target and y's z-scores, in y's units.
Eigen::VectorXd coupled_target(const OstrelConfig& config, const pelm::PELM& m, const Eigen::VectorXd& y,
                               const MeanVariance& mv, bool has_spread) {
    if (!(config.y_geom_coupling > 0.0 && has_spread)) return y;
    const double c = config.y_geom_coupling;
    const double sigma = std::sqrt(mv.variance);
    const Eigen::VectorXd& g = m.geometry_target;
    Eigen::VectorXd out(g.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) {
        const double z = (y[i] - mv.mean) / sigma;
        const double b = c * g[i] + (1.0 - c) * z;
        out[i] = b * sigma + mv.mean;
    }
    return out;
}

void refit_model(const OstrelConfig& config, FittedModel& diagnostics, pelm::PELM& m, const Eigen::VectorXd& y) {
    const Eigen::Index n = y.size();
    // The spread is only needed when a weight adapts or the target is coupled.
    const bool spread_needed = n >= 2 && (config.adaptive_y_weight || config.y_geom_coupling > 0.0);
    const MeanVariance mv = spread_needed ? mean_variance(y) : MeanVariance{0.0, 0.0};
    const bool has_spread = n >= 2 && mv.variance > 1e-20;
    const double yw = refit_y_weight(config, diagnostics, m, y, mv, has_spread);
    if (config.selective_target) {
        m.geometry_target = pelm::compute_selective_target(m.X_z, y, config.selective_k_pairs);
    }
    m.refit(std::optional<Eigen::VectorXd>(coupled_target(config, m, y, mv, has_spread)), yw);
}

std::vector<std::int32_t> kept_rows(const OstrelConfig& config, const pelm::PELM& m, const Eigen::VectorXd& y,
                                    std::int32_t n_keep, std::int32_t seed) {
    if (config.reduce_method == "orthant_stratified") return pelm::orthant_stratified(m.X_z, y, n_keep, seed);
    const std::string method = config.reduce_method.empty() ? "variance" : config.reduce_method;
    return m.reduce_indices(n_keep, std::nullopt, method, config.variance_weighted, std::nullopt);
}

// The kept rows' targets (column 0) and, when weighted, weights (column 1):
// the synthetic rows interpolate both from the same neighbours.
Eigen::MatrixXd kept_values(const std::vector<std::int32_t>& idx, const Eigen::VectorXd& y,
                            const Eigen::VectorXd* sample_weight) {
    const bool weighted = sample_weight != nullptr;
    Eigen::MatrixXd kept(static_cast<Eigen::Index>(idx.size()), weighted ? 2 : 1);
    for (Eigen::Index i = 0; i < kept.rows(); ++i) {
        const std::int32_t row = idx[static_cast<std::size_t>(i)];
        kept(i, 0) = y[row];
        if (weighted) kept(i, 1) = (*sample_weight)[row];
    }
    return kept;
}

// Targets (and weights) of the synthetic rows X_syn from their nearest kept
// rows, then the configured corrections of the targets; the stump
// correction applies at refits only.
Eigen::MatrixXd label_synthetic(const OstrelConfig& config, const pelm::PELM& m, const Eigen::MatrixXd& X_syn,
                                const std::vector<std::int32_t>& idx, const Eigen::MatrixXd& kept,
                                const Eigen::VectorXd& y, bool refit, RowMajorMatrixXd& scratch) {
    Eigen::MatrixXd Z_red(static_cast<Eigen::Index>(idx.size()), m.X_z.cols());
    gather_rows_into(m.X_z, idx, Z_red);
    const Eigen::MatrixXd Z_syn = m.to_z(X_syn);
    Eigen::MatrixXd assigned = knn_assign_columns(Z_syn, Z_red, kept, scratch);
    Eigen::VectorXd y_syn = assigned.col(0);

    const bool stump = refit && config.residual_correct_lambda > 0.0;
    Eigen::VectorXi p_syn;
    if (config.syn_partition_correct || stump) p_syn = m.apply(X_syn);
    if (config.syn_partition_correct) {
        partition_mean_correction(y_syn, p_syn, idx, Eigen::VectorXd(kept.col(0)), m.partition_ids);
    }
    if (stump) {
        residual_stump_correction(y_syn, Z_syn, p_syn, m.X_z, m.partition_ids, y, config.residual_correct_lambda);
    }
    assigned.col(0) = y_syn;
    return assigned;
}

}  // namespace

ResampleResult resample_geometry(const OstrelConfig& config, FittedModel& diagnostics, const pelm::MatrixView& X,
                                 const Eigen::VectorXd& y, std::int32_t round, std::shared_ptr<pelm::PELM>& slot,
                                 const Eigen::VectorXd* sample_weight, FitWorkspace* ws,
                                 const ResampleSteps& steps) {
    FitWorkspace local;
    FitWorkspace& scratch = ws != nullptr ? *ws : local;
    const bool first_fit = !slot || !slot->fitted;
    check_inputs(X, y, sample_weight, slot, first_fit);
    if (first_fit) {
        slot = new_model(config, X, y, round, ws != nullptr);
    } else {
        refit_model(config, diagnostics, *slot, y);
    }
    // Each step below can take a while on many rows: the caller may stop
    // the fit between them.
    check_interrupt(scratch.interrupt);
    const pelm::PELM& m = *slot;
    const std::int32_t n = static_cast<std::int32_t>(X.rows());
    const std::int32_t seed = seed_plus(config.random_state, round);

    ResampleResult result;
    if (!config.auto_noise) {
        result.noise_modulation = 1.0;
    } else if (steps.noise_modulation) {
        result.noise_modulation = *steps.noise_modulation;
    } else if (steps.probes != nullptr) {
        if (steps.probes->empty()) *steps.probes = noise_probes(m.X_z, 10, seed, scratch.noise_scratch);
        result.noise_modulation = noise_modulation_from_probes(*steps.probes, y);
    } else {
        result.noise_modulation = estimate_noise_modulation(m.X_z, y, 10, seed, scratch.noise_scratch);
    }
    const double nm = result.noise_modulation;
    check_interrupt(scratch.interrupt);
    result.reduced_indices = kept_rows(config, m, y, kept_count(config, kept_fraction(config, nm), y), seed);
    const std::vector<std::int32_t>& idx = result.reduced_indices;
    const std::int32_t n_red = static_cast<std::int32_t>(idx.size());

    const std::int32_t n_exp = expansion_count(config, n, n_red, nm);
    Eigen::MatrixXd X_syn;
    // Synthetic targets come from kept rows, so a selection that kept nothing
    // (no columns or rows to select from) adds nothing either.
    check_interrupt(scratch.interrupt);
    if (n_exp > 0 && n_red > 0) X_syn = m.expand(n_exp, config.variance_weighted);
    check_interrupt(scratch.interrupt);
    const Eigen::Index n_syn = X_syn.rows();

    const bool weighted = sample_weight != nullptr;
    result.X.resize(n_red + n_syn, X.cols());
    result.y.resize(n_red + n_syn);
    result.w.resize(weighted ? n_red + n_syn : 0);
    gather_rows_into(X, idx, result.X);
    const Eigen::MatrixXd kept = kept_values(idx, y, sample_weight);
    result.y.head(n_red) = kept.col(0);
    if (weighted) result.w.head(n_red) = kept.col(1);
    if (n_syn <= 0) return result;
    result.X.bottomRows(n_syn) = X_syn;
    result.n_synthetic = static_cast<std::int32_t>(n_syn);
    if (!steps.label_synthetic && !weighted) {
        result.y.tail(n_syn).setZero();
        return result;
    }

    const Eigen::MatrixXd labels = label_synthetic(config, m, X_syn, idx, kept, y, !first_fit, scratch.knn_scratch);
    if (weighted) result.w.tail(n_syn) = labels.col(1);
    result.y.tail(n_syn) = labels.col(0);
    return result;
}

}  // namespace ostrel
