#pragma once
// Soft targets of synthetic rows kept in a classifier loss's domain.
//
// A refit gives a synthetic row the pseudo-residuals of its nearest kept rows
// (interpolated) plus the probabilities at its own scores. Where the row's
// scores differ from its neighbours', that target can leave [0, 1]: a target
// above 1 has no finite best score, so its pseudo-residual never vanishes
// while the hessian p (1 - p) goes to 0, and Newton steps Σg / Σh grow round
// after round. Clipping keeps every target a probability (a distribution
// across the classes for the softmax), so each row's loss has a finite
// minimum and the Newton steps converge as on real rows.

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"

namespace ostrel {

// Entries from row `from` on clipped into [0, 1]; the rows before stay.
void clip_to_unit(Eigen::VectorXd& t, Eigen::Index from);

// Rows from `from` on of the K columns T made a distribution: negative
// entries become 0, then the row is divided by its sum (a row whose entries
// are all at most 0 becomes uniform, 1 / K each). The rows before stay.
void clip_to_simplex(Columns& T, Eigen::Index from);

}  // namespace ostrel
