#pragma once
// The ensembles one boosting fit grows, one per output: where its learners go
// and where its initial score is stored (the estimator's fitted model, or the
// multiclass classifier's class ensembles), and their scores on any rows.

#include <vector>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "ostrel/fitted_model.h"
#include "pelm/matrix_view.h"

namespace ostrel {

struct Ensembles {
    std::vector<std::vector<WeakLearner>*> lists;
    std::vector<double*> base;
};

// Every output's initial score plus all its learners, for every row of X;
// with `offsets` (one column per output, or null) each row starts at the
// initial score plus its offset.
Columns ensemble_scores(const Ensembles& ens, const pelm::MatrixView& X, const Columns* offsets = nullptr);
// One column per entry of `values`, each `rows` copies of it.
Columns constant_columns(const Eigen::VectorXd& values, Eigen::Index rows);

}  // namespace ostrel
