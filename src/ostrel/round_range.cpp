/*
 * Scores a slice of a fitted ensemble. Each function reads the estimator through
 * explained_outputs, which gives a base score and a learner list per output. A caller fills the
 * scores with initial_round_scores, or brings its own, and add_rounds then adds the chosen
 * learners in place.
 */
#include "ostrel/round_range.h"

#include <stdexcept>
#include <string>

#include "ostrel/forest_explainer.h"
#include "ostrel/forest_scorer.h"

namespace ostrel {

std::size_t rounds_kept(const OstrelBase& estimator) {
    const std::vector<ExplainedOutput> outputs = explained_outputs(estimator);
    // The first output's learner count stands for all outputs.
    return outputs.empty() ? 0 : outputs.front().learners->size();
}

void check_round_range(std::ptrdiff_t start, std::ptrdiff_t end, std::size_t rounds) {
    // Signed arguments let a negative start be caught here. With 5 rounds, (5, 5) passes as an
    // empty range and (3, 6) throws.
    if (start < 0 || end < start || end > static_cast<std::ptrdiff_t>(rounds)) {
        throw std::invalid_argument("a round range must satisfy 0 <= start <= end <= " + std::to_string(rounds) +
                                    " (the rounds kept), got (" + std::to_string(start) + ", " +
                                    std::to_string(end) + ")");
    }
}

Eigen::MatrixXd initial_round_scores(const OstrelBase& estimator, Eigen::Index n) {
    const std::vector<ExplainedOutput> outputs = explained_outputs(estimator);
    Eigen::MatrixXd scores(n, static_cast<Eigen::Index>(outputs.size()));
    for (std::size_t k = 0; k < outputs.size(); ++k) scores.col(static_cast<Eigen::Index>(k)).setConstant(outputs[k].base);
    return scores;
}

void add_rounds(const OstrelBase& estimator, const pelm::MatrixView& X, std::size_t start, std::size_t end,
                Eigen::MatrixXd& scores) {
    const std::vector<ExplainedOutput> outputs = explained_outputs(estimator);
    const std::size_t rounds = outputs.empty() ? 0 : outputs.front().learners->size();
    // This must come before the loop below, which indexes the learners without a bounds check.
    // With no outputs only the range (0, 0) passes.
    check_round_range(static_cast<std::ptrdiff_t>(start), static_cast<std::ptrdiff_t>(end), rounds);
    const Eigen::Index K = static_cast<Eigen::Index>(outputs.size());
    if (scores.rows() != X.rows() || scores.cols() != K) {
        throw std::invalid_argument("scores must be " + std::to_string(X.rows()) + " x " + std::to_string(K) +
                                    ", got " + std::to_string(scores.rows()) + " x " +
                                    std::to_string(scores.cols()));
    }
    const Eigen::Index d = static_cast<Eigen::Index>(estimator.fitted_model().feature_indices.size());
    // An empty range adds no tree, so the column count of X does not matter then.
    if (end > start && X.cols() != d) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, the model was fitted on " +
                                    std::to_string(d));
    }
    std::vector<ForestScorer> scorers(outputs.size());
    std::vector<double*> columns(outputs.size());
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const std::vector<WeakLearner>& learners = *outputs[k].learners;
        // Trees are added in ascending round order because floating-point sums depend on the order
        // of their terms.
        for (std::size_t t = start; t < end; ++t) scorers[k].add(learners[t].tree, learners[t].learning_rate);
        // Eigen stores this matrix by columns, so the pointer covers one output's scores
        // contiguously. It stays valid only while scores is not resized.
        columns[k] = scores.col(static_cast<Eigen::Index>(k)).data();
    }
    ForestScorer::accumulate_in_blocks(scorers, X, X.rows(), nullptr, columns);
}

}  // namespace ostrel
