#pragma once
// Part of a fitted ensemble: the learners of rounds [start, end) of every
// output. Scores of a range start from the outputs' initial scores (or
// from scores the caller gives, such as those of the rounds before it) and
// add each learner in round order, exactly as the whole ensemble's
// prediction does (forest_scorer.h): the scores of rounds [0, k) are those of
// the same model fitted with k rounds, and adding the rounds one at a time
// gives the same bits as adding them at once.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "ostrel/fitted_model.h"
#include "ostrel/ostrel_base.h"
#include "pelm/matrix_view.h"

namespace ostrel {

// The rounds an estimator kept: its learner count (per class for the
// multiclass classifier). Throws std::runtime_error "Model not fitted".
std::size_t rounds_kept(const OstrelBase& estimator);

// Throws std::invalid_argument unless 0 <= start <= end <= rounds.
void check_round_range(std::ptrdiff_t start, std::ptrdiff_t end, std::size_t rounds);

// Every output's initial score, for n rows: n x K.
Eigen::MatrixXd initial_round_scores(const OstrelBase& estimator, Eigen::Index n);

// Adds the learners of rounds [start, end) of every output (column k) to
// `scores` (X.rows() x K) on the engine's threads. Throws
// std::invalid_argument for a range outside the rounds kept, rows of another
// column count or scores of another shape.
void add_rounds(const OstrelBase& estimator, const pelm::MatrixView& X, std::size_t start, std::size_t end,
                Eigen::MatrixXd& scores);

}  // namespace ostrel
