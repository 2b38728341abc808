#pragma once
// One geometry resampling: fit or refit the geometry model against the
// current target signal, keep a representative subset of the real rows and
// add labelled synthetic rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/fit_workspace.h"
#include "ostrel/fitted_model.h"
#include "ostrel/noise_estimate.h"
#include "pelm/matrix_view.h"

namespace pelm {
class PELM;
}

namespace ostrel {

// The training set one geometry resampling produces: the kept real rows (in
// reduced_indices order) followed by n_synthetic synthetic rows. With sample
// weights, w holds the weight of every row (a kept row's own, a synthetic
// row's interpolated from its neighbours); empty otherwise.
struct ResampleResult {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    Eigen::VectorXd w;
    std::vector<std::int32_t> reduced_indices;
    double noise_modulation = 1.0;
    std::int32_t n_synthetic = 0;
};

// What a resampling may leave out, when its caller knows the result.
struct ResampleSteps {
    // Given: used in place of the noise estimate (auto_noise only), so a
    // refit that reuses an earlier estimate skips its neighbour scan.
    std::optional<double> noise_modulation;
    // False: the synthetic rows' targets are left 0, for a caller that
    // carries its own values onto them (the multiclass losses); only
    // without sample weights, whose synthetic values come from the same
    // neighbours.
    bool label_synthetic = true;
    // Not null (auto_noise, no noise_modulation given): the estimate reads
    // these probes and neighbour lists, drawn from the model's whitened rows
    // with this resampling's seed when empty. Kept by the caller while the
    // rows stay the same (a block's refits), they spare every later
    // estimate its neighbour scan.
    NoiseProbes* probes = nullptr;
};

// Rebuilds the training set from the geometry of (X, y): fits a new model
// into `slot` when it is empty or unfitted, refits it otherwise (appending
// to `diagnostics`' rho and effective y_weight traces); reduces, expands and
// labels the synthetic rows. `round` offsets every seed. With
// `sample_weight` (one weight per row of X) the kept rows keep their weights
// and every synthetic row gets the inverse-distance-weighted mean of the
// weights of the kept rows its target comes from; the model, the noise
// estimate and the selection do not look at the weights. The scratch of the
// noise estimate and of the target assignment is `ws`, or a local one when
// null. A model fitted here within a fit (`ws` given) keeps no copy of its
// raw rows (PELM keep_rows): the fit gives it them when it ends.
ResampleResult resample_geometry(const OstrelConfig& config, FittedModel& diagnostics, const pelm::MatrixView& X,
                                 const Eigen::VectorXd& y, std::int32_t round, std::shared_ptr<pelm::PELM>& slot,
                                 const Eigen::VectorXd* sample_weight = nullptr, FitWorkspace* ws = nullptr,
                                 const ResampleSteps& steps = ResampleSteps());

}  // namespace ostrel
