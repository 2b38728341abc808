#pragma once
// Exact per-row explanations of a fitted estimator's raw scores: for every
// output (one for the regressor and the binary classifier, one per class for
// the multiclass classifier) the path-dependent Shapley value of every
// feature, summed over the output's trees (tree_shap.h), and the expected
// value the contributions start from: the base score plus every tree's
// learning rate times its cover-weighted mean output. A row's contributions
// and expected value add up to its raw score.
//
// Rows go in blocks on the engine's threads; each row is explained by one
// task, tree after tree in learner order, so results do not depend on the
// thread count.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ostrel/fitted_model.h"
#include "ostrel/ostrel_base.h"
#include "ostrel/tree_shap.h"
#include "pelm/matrix_view.h"

namespace ostrel {

// The learners and base score of each of an estimator's outputs; only the
// learners of rounds [start, end) are explained (all by default).
struct ExplainedOutput {
    double base = 0.0;
    const std::vector<WeakLearner>* learners = nullptr;
    std::size_t start = 0;
    std::size_t end = static_cast<std::size_t>(-1);
};

// The outputs of a fitted estimator, in raw-score order. Throws
// std::runtime_error "Model not fitted" before a fit.
std::vector<ExplainedOutput> explained_outputs(const OstrelBase& estimator);

class ForestExplainer {
public:
    // Throws std::invalid_argument (kNoCoversMessage) when a tree holds no
    // covers. `n_features`: the columns the rows to explain have.
    ForestExplainer(const std::vector<ExplainedOutput>& outputs, Eigen::Index n_features);
    // The explainer of a fitted estimator's outputs, over its feature count.
    explicit ForestExplainer(const OstrelBase& estimator);
    // The same for the learners of rounds [start, end) only: contributions
    // and the expected value (the base score plus those trees' mean outputs)
    // add up to the scores of that range (round_range.h). Throws
    // std::invalid_argument for a range outside the rounds kept.
    ForestExplainer(const OstrelBase& estimator, std::size_t start, std::size_t end);

    Eigen::Index n_outputs() const { return static_cast<Eigen::Index>(outputs_.size()); }
    Eigen::Index n_features() const { return n_features_; }
    // Per output, the expected value.
    std::vector<double> expected_values() const;

    // Row i, output k: entries [(i * K + k) * (d + 1), ... + d] hold the
    // contributions of features 0 .. d - 1, then the expected value.
    // Throws std::invalid_argument for rows of another column count.
    std::vector<double> contributions(const pelm::MatrixView& X) const;
    // Row i, output k: a (d + 1) x (d + 1) block, row-major, at
    // (i * K + k) * (d + 1)^2: interactions off the diagonal, main effects on
    // it, the expected value in the last corner and zeros in the rest of the
    // last row and column. Row r of a block sums to contribution r.
    std::vector<double> interactions(const pelm::MatrixView& X) const;

private:
    struct Output {
        double expected;
        std::vector<ShapTree> trees;
    };
    void check_columns(const pelm::MatrixView& X) const;

    std::vector<Output> outputs_;
    Eigen::Index n_features_ = 0;
    std::int32_t depth_ = 0;
};

}  // namespace ostrel
