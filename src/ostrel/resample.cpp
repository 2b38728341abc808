// The geometry resampling: fit or refit the geometry model against the
// current target signal, keep a representative subset of the real rows and
// add labelled synthetic rows.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/geometry_model_config.h"
#include "ostrel/noise_estimate.h"
#include "ostrel/ostrel_base.h"
#include "ostrel/resample_sizes.h"
#include "ostrel/row_gather.h"
#include "ostrel/synthetic_corrections.h"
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

}  // namespace

OstrelBase::ResampleResult OstrelBase::do_resample(const pelm::MatrixView& X, const Eigen::VectorXd& y,
                                                   std::int32_t round,
                                                   std::shared_ptr<pelm::PELM>& slot,
                                                   const Eigen::VectorXd* sample_weight, FitWorkspace* ws) {
    FitWorkspace local;
    FitWorkspace& scratch = ws != nullptr ? *ws : local;
    const std::int32_t n = static_cast<std::int32_t>(X.rows());
    const std::int32_t seed = seed_plus(config_.random_state, round);
    const bool first_fit = !slot || !slot->fitted;
    if (y.size() != X.rows()) {
        throw std::invalid_argument("do_resample: y has " + std::to_string(y.size()) +
                                    " entries but X has " + std::to_string(X.rows()) + " rows");
    }
    if (sample_weight != nullptr && sample_weight->size() != X.rows()) {
        throw std::invalid_argument("do_resample: sample_weight has " + std::to_string(sample_weight->size()) +
                                    " entries but X has " + std::to_string(X.rows()) + " rows");
    }
    if (!first_fit && (slot->X_z.rows() != X.rows() || slot->geometry_target.size() != X.rows())) {
        throw std::invalid_argument("do_resample: the geometry model was fitted on " +
                                    std::to_string(slot->X_z.rows()) + " rows, got " +
                                    std::to_string(X.rows()));
    }

    if (first_fit) {
        auto fresh = std::make_shared<pelm::PELM>(geometry_model_config(config_, round));
        // Synthetic rows are drawn only for small training sets: generators
        // are prepared when first drawn from, not at every fit and refit.
        fresh->defer_generators = true;
        // Within a fit (a workspace given) the fit holds the rows itself:
        // the model gets its copy when the fit ends (run_boosting), not for
        // the length of the fit.
        fresh->keep_rows = ws == nullptr;
        fresh->fit(X, Eigen::VectorXd(y));
        slot = std::move(fresh);
    } else {
        pelm::PELM& m = *slot;
        // Only needed when a weight adapts or the target is coupled.
        const bool spread_needed =
            n >= 2 && (config_.adaptive_y_weight || config_.y_geom_coupling > 0.0);
        const MeanVariance mv = spread_needed ? mean_variance(y) : MeanVariance{0.0, 0.0};
        const bool has_spread = n >= 2 && mv.variance > 1e-20;
        const double sigma = std::sqrt(mv.variance);

        double yw = config_.y_weight;
        if (config_.adaptive_y_weight && has_spread) {
            const Eigen::VectorXd& g = m.geometry_target;
            double s = 0.0;
            for (Eigen::Index i = 0; i < y.size(); ++i) s += (y[i] - mv.mean) * g[i];
            const double rho = s / (sigma * static_cast<double>(n - 1));
            const double a = std::isnan(rho) ? 1.0 : std::min(std::abs(rho), 1.0);
            state_.rho_trace.push_back(a);
            yw = a * config_.y_weight;
            state_.yw_eff_trace.push_back(yw);
        }
        if (config_.selective_target) {
            m.geometry_target = pelm::compute_selective_target(m.X_z, y, config_.selective_k_pairs);
        }
        Eigen::VectorXd y_coupled = y;
        if (config_.y_geom_coupling > 0.0 && has_spread) {
            const double c = config_.y_geom_coupling;
            const Eigen::VectorXd& g = m.geometry_target;
            y_coupled.resize(g.size());
            for (Eigen::Index i = 0; i < g.size(); ++i) {
                const double z = (y[i] - mv.mean) / sigma;
                const double b = c * g[i] + (1.0 - c) * z;
                y_coupled[i] = b * sigma + mv.mean;
            }
        }
        m.refit(std::optional<Eigen::VectorXd>(std::move(y_coupled)), yw);
    }
    const pelm::PELM& model_ref = *slot;

    const double nm =
        config_.auto_noise ? estimate_noise_modulation(model_ref.X_z, y, 10, seed, scratch.noise_scratch) : 1.0;
    const std::int32_t n_keep = kept_count(config_, kept_fraction(config_, nm), y);

    ResampleResult result;
    if (config_.reduce_method == "orthant_stratified") {
        result.reduced_indices = pelm::orthant_stratified(model_ref.X_z, y, n_keep, seed);
    } else {
        const std::string method = config_.reduce_method.empty() ? "variance" : config_.reduce_method;
        result.reduced_indices =
            model_ref.reduce_indices(n_keep, std::nullopt, method, config_.variance_weighted, std::nullopt);
    }
    const std::vector<std::int32_t>& idx = result.reduced_indices;
    const std::int32_t n_red = static_cast<std::int32_t>(idx.size());
    result.noise_modulation = nm;

    const std::string strategy =
        config_.generation_strategy.empty() ? "epanechnikov" : config_.generation_strategy;
    const std::int32_t n_exp = expansion_count(config_, n, n_red, nm);
    Eigen::MatrixXd X_syn;
    // Synthetic targets come from kept rows, so a selection that kept nothing
    // (no columns or rows to select from) adds nothing either.
    if (n_exp > 0 && n_red > 0) {
        X_syn = model_ref.expand(n_exp, config_.variance_weighted, std::nullopt, strategy, false,
                                 std::nullopt);
    }
    const Eigen::Index n_syn = X_syn.rows();

    const bool weighted = sample_weight != nullptr;
    result.X.resize(n_red + n_syn, X.cols());
    result.y.resize(n_red + n_syn);
    result.w.resize(weighted ? n_red + n_syn : 0);
    gather_rows_into(X, idx, result.X);
    // Kept targets in column 0, kept weights in column 1 when weighted: the
    // synthetic rows interpolate both from the same neighbours.
    Eigen::MatrixXd kept(n_red, weighted ? 2 : 1);
    for (std::int32_t i = 0; i < n_red; ++i) {
        const std::int32_t row = idx[static_cast<std::size_t>(i)];
        kept(i, 0) = y[row];
        if (weighted) kept(i, 1) = (*sample_weight)[row];
    }
    const Eigen::VectorXd y_red = kept.col(0);
    result.y.head(n_red) = y_red;
    if (weighted) result.w.head(n_red) = kept.col(1);
    if (n_syn <= 0) return result;

    Eigen::MatrixXd Z_red(n_red, model_ref.X_z.cols());
    gather_rows_into(model_ref.X_z, idx, Z_red);
    const Eigen::MatrixXd Z_syn = model_ref.to_z(X_syn);
    const Eigen::MatrixXd assigned = knn_assign_columns(Z_syn, Z_red, kept, scratch.knn_scratch);
    Eigen::VectorXd y_syn = assigned.col(0);
    if (weighted) result.w.tail(n_syn) = assigned.col(1);

    const bool stump = !first_fit && config_.residual_correct_lambda > 0.0;
    Eigen::VectorXi p_syn;
    if (config_.syn_partition_correct || stump) p_syn = model_ref.apply(X_syn);
    if (config_.syn_partition_correct) {
        partition_mean_correction(y_syn, p_syn, idx, y_red, model_ref.partition_ids);
    }
    if (stump) {
        residual_stump_correction(y_syn, Z_syn, p_syn, model_ref.X_z, model_ref.partition_ids, y,
                                  config_.residual_correct_lambda);
    }

    result.X.bottomRows(n_syn) = X_syn;
    result.y.tail(n_syn) = y_syn;
    result.n_synthetic = static_cast<std::int32_t>(n_syn);
    return result;
}

}  // namespace ostrel
