#pragma once
// Scratch of one fit: made when a fit starts, freed when it returns, never
// part of the fitted model (fitted_model.h) nor of a model file.

#include <vector>

#include <Eigen/Core>

#include "ostrel/fit_interrupt.h"
#include "pelm/bin_codes.h"

namespace ostrel {

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct FitWorkspace {
    // Bin codes of the current training block.
    pelm::BinCodes X_binned;
    // Distance matrix of the nearest-neighbour target assignment, reused
    // across the resamplings of the fit.
    RowMajorMatrixXd knn_scratch;
    // Probe-distance storage of the noise estimate, reused likewise.
    std::vector<double> noise_scratch;
    // The fit's interruption check (FitOptions::interrupt), or null.
    FitInterrupt* interrupt = nullptr;
};

}  // namespace ostrel
