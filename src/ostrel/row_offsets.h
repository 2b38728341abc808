#pragma once
// Per-row offsets of the raw score (an initial score per row, such as the
// log of an exposure for Poisson counts): fixed numbers added to every row's
// raw score that no tree fits. A fit with offsets starts each row at the
// loss's best constant given the offsets plus the row's offset, so the
// first round's gradients are those of that start; held-out rows and the
// observer's training rows are scored with their own offsets. The fitted
// model keeps the constant, not the offsets: a prediction adds the offsets
// of its own rows.

#include <memory>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"

namespace ostrel {

struct RowOffsets {
    // One vector per output (K), one entry per training row.
    Columns train;
    // The same for the held-out rows; empty: their offsets are 0.
    Columns held;
    // The same for the observer's training rows; empty: their offsets are 0.
    Columns observed;
};

// Throws std::invalid_argument unless `offsets` holds K columns of `rows`
// finite entries for the training rows, and, when given, as many for the
// held-out rows (`held_rows`, < 0: the fit has none) and the observer's rows
// (`observed_rows`), naming the set and the first bad entry.
void check_row_offsets(const RowOffsets& offsets, Eigen::Index K, Eigen::Index rows, Eigen::Index held_rows,
                       Eigen::Index observed_rows);

// The loss's best constant score of every output given the offsets: the c
// that minimises the (weighted) loss of the targets T at scores c + offsets.
// A loss without hessians is a loss of the residual y - F, so its constant
// is its own start on the targets T - offsets; a loss with hessians takes
// Newton steps Σ w g / Σ w h (times its newton_scale) from its own start,
// until every step is below 1e-12 (relative) or after 100 steps.
Eigen::VectorXd offset_initial_scores(BoostingLoss& loss, const Columns& T, const Eigen::VectorXd* w,
                                      const Columns& offsets);

// F[k][i] += offsets[k][i]; nothing when `offsets` is null or empty.
void add_offsets(Columns& F, const Columns* offsets);

}  // namespace ostrel
