/*
 * Scores rows by starting each output's column at its base score plus any offset, then loading its
 * learners into one scorer per output and running all scorers together over the rows.
 */
#include "ostrel/ensembles.h"

#include "ostrel/forest_scorer.h"

namespace ostrel {

Columns ensemble_scores(const Ensembles& ens, const pelm::MatrixView& X, const Columns* offsets) {
    const Eigen::Index n = X.rows();
    const std::size_t K = ens.lists.size();
    Columns out(K);
    std::vector<ForestScorer> scorers(K);
    std::vector<double*> columns(K);
    for (std::size_t k = 0; k < K; ++k) {
        out[k] = Eigen::VectorXd::Constant(n, *ens.base[k]);
        if (offsets != nullptr) out[k] += (*offsets)[k];
        // Taken after the column has its final size, since assigning it may move its storage.
        columns[k] = out[k].data();
        for (const WeakLearner& learner : *ens.lists[k]) scorers[k].add(learner.tree, learner.learning_rate);
    }
    ForestScorer::accumulate_in_blocks(scorers, X, n, nullptr, columns);
    return out;
}

Columns constant_columns(const Eigen::VectorXd& values, Eigen::Index rows) {
    Columns out(static_cast<std::size_t>(values.size()));
    for (Eigen::Index k = 0; k < values.size(); ++k) {
        out[static_cast<std::size_t>(k)] = Eigen::VectorXd::Constant(rows, values[k]);
    }
    return out;
}

}  // namespace ostrel
