/*
 * Explains raw scores by turning an estimator's learners into one list of ShapTree per output and
 * summing what those trees report for a row. Construction does the shared work once: it selects
 * the rounds, builds the trees, adds up the expected values and records the greatest depth. The
 * explaining calls then only read that state, walking blocks of rows in parallel with scratch
 * sized from that depth. Results go into one flat array in which each row and output has its own
 * slice, so tasks need no locking.
 */
#include "ostrel/forest_explainer.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/multiclass_classifier.h"
#include "ostrel/round_range.h"
#include "pelm/parallel.h"

namespace ostrel {

// The returned entries point into the estimator's own learner lists, so the estimator must stay
// alive and unchanged while they are used.
std::vector<ExplainedOutput> explained_outputs(const OstrelBase& estimator) {
    if (!estimator.is_fitted()) throw std::runtime_error("Model not fitted");
    const auto* multi = dynamic_cast<const OstrelMulticlassClassifier*>(&estimator);
    if (multi == nullptr) return {ExplainedOutput{estimator.fitted_model().base_prediction, &estimator.learners()}};
    const Eigen::VectorXd& bases = multi->class_base_predictions();
    const auto& lists = multi->class_learners();
    // Static because its address is handed out: a class without a learner list gets this empty
    // one, and its output is then explained by the base score alone.
    static const std::vector<WeakLearner> kNone;
    std::vector<ExplainedOutput> outputs;
    for (Eigen::Index k = 0; k < bases.size(); ++k) {
        const auto kk = static_cast<std::size_t>(k);
        outputs.push_back(ExplainedOutput{bases[k], kk < lists.size() ? &lists[kk] : &kNone});
    }
    return outputs;
}

ForestExplainer::ForestExplainer(const std::vector<ExplainedOutput>& outputs, Eigen::Index n_features)
    : n_features_(n_features) {
    for (const ExplainedOutput& given : outputs) {
        Output out{given.base, {}};
        const std::vector<WeakLearner>& learners = *given.learners;
        // The default end is the largest size_t, so this clamp is what makes it mean "up to the
        // last learner".
        const std::size_t end = std::min(given.end, learners.size());
        // The sizes are unsigned, so a start beyond end must not be subtracted: 3 - 5 would wrap
        // to a huge reservation. The loop below then adds no trees.
        out.trees.reserve(end > given.start ? end - given.start : 0);
        for (std::size_t t = given.start; t < end; ++t) {
            const WeakLearner& learner = learners[t];
            out.trees.emplace_back(learner.tree, learner.learning_rate);
            // The learning rate was given to the ShapTree, so its expected value is added as it
            // is, on top of the base score.
            out.expected += out.trees.back().expected_value();
            // The maximum runs over all outputs, because one path scratch per block serves every
            // tree of every output.
            depth_ = std::max(depth_, out.trees.back().depth());
        }
        outputs_.push_back(std::move(out));
    }
}

ForestExplainer::ForestExplainer(const OstrelBase& estimator)
    : ForestExplainer(explained_outputs(estimator),
                      static_cast<Eigen::Index>(estimator.fitted_model().feature_indices.size())) {}

namespace {

// The outputs are fetched first so that an unfitted estimator is reported as such before its range
// is checked. The same range then applies to every output.
std::vector<ExplainedOutput> rounds_of(const OstrelBase& estimator, std::size_t start, std::size_t end) {
    std::vector<ExplainedOutput> outputs = explained_outputs(estimator);
    check_round_range(static_cast<std::ptrdiff_t>(start), static_cast<std::ptrdiff_t>(end), rounds_kept(estimator));
    for (ExplainedOutput& output : outputs) {
        output.start = start;
        output.end = end;
    }
    return outputs;
}

}  // namespace

ForestExplainer::ForestExplainer(const OstrelBase& estimator, std::size_t start, std::size_t end)
    : ForestExplainer(rounds_of(estimator, start, end),
                      static_cast<Eigen::Index>(estimator.fitted_model().feature_indices.size())) {}

std::vector<double> ForestExplainer::expected_values() const {
    std::vector<double> out;
    for (const Output& o : outputs_) out.push_back(o.expected);
    return out;
}

void ForestExplainer::check_columns(const pelm::MatrixView& X) const {
    if (X.cols() != n_features_) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, the model was fitted on " +
                                    std::to_string(n_features_));
    }
}

namespace {

// Rows per task: enough work per task to pay for handing it out.
constexpr Eigen::Index kRowsPerTask = 64;

// Runs explain(row, scratch) for every row of X in blocks on the engine's
// threads, each block with its own path scratch.
template <typename Explain>
void for_each_row(const pelm::MatrixView& X, std::int32_t depth, std::size_t work_size, const Explain& explain) {
    const Eigen::Index n = X.rows();
    // Rounds up so a partial last block is kept: 130 rows give (130 + 63) / 64 = 3 blocks, the
    // last holding rows 128 and 129. Zero rows give zero blocks.
    const Eigen::Index blocks = (n + kRowsPerTask - 1) / kRowsPerTask;
    pelm::parallel_for(blocks, [&](std::int64_t b) {
        // One path scratch and one work area per block of rows, reused row by row.
        std::vector<ShapTree::PathElement> scratch(ShapTree::scratch_size(depth));
        std::vector<double> work(work_size);
        const Eigen::Index start = static_cast<Eigen::Index>(b) * kRowsPerTask;
        const Eigen::Index stop = std::min(n, start + kRowsPerTask);
        for (Eigen::Index i = start; i < stop; ++i) explain(i, scratch.data(), work.data());
    });
}

}  // namespace

std::vector<double> ForestExplainer::contributions(const pelm::MatrixView& X) const {
    check_columns(X);
    const Eigen::Index dim = n_features_ + 1;
    const Eigen::Index K = n_outputs();
    std::vector<double> out(static_cast<std::size_t>(X.rows() * K * dim), 0.0);
    const std::ptrdiff_t stride = X.outerStride();
    // X.data() + i is the row's first cell and stride the distance to its next column, so rows are
    // read in place without a copy.
    for_each_row(X, depth_, 0, [&](Eigen::Index i, ShapTree::PathElement* scratch, double* /*work*/) {
        for (Eigen::Index k = 0; k < K; ++k) {
            // With 4 features (dim 5) and K = 3, row 2, output 1 starts at (2 * 3 + 1) * 5 = 35:
            // entries 35 to 38 are contributions and 39 is the expected value.
            double* phi = out.data() + (i * K + k) * dim;
            const Output& o = outputs_[static_cast<std::size_t>(k)];
            for (const ShapTree& tree : o.trees) tree.add_contributions(X.data() + i, stride, phi, scratch);
            // Assigned once after the trees, not accumulated, since o.expected already includes
            // the base score and every tree's mean.
            phi[n_features_] = o.expected;
        }
    });
    return out;
}

std::vector<double> ForestExplainer::interactions(const pelm::MatrixView& X) const {
    check_columns(X);
    const Eigen::Index dim = n_features_ + 1;
    const Eigen::Index K = n_outputs();
    std::vector<double> out(static_cast<std::size_t>(X.rows() * K * dim * dim), 0.0);
    const std::ptrdiff_t stride = X.outerStride();
    // The work area holds three doubles per feature and is reused by all trees and rows of a
    // block.
    for_each_row(X, depth_, static_cast<std::size_t>(3 * n_features_),
                 [&](Eigen::Index i, ShapTree::PathElement* scratch, double* work) {
        for (Eigen::Index k = 0; k < K; ++k) {
            double* block = out.data() + (i * K + k) * dim * dim;
            const Output& o = outputs_[static_cast<std::size_t>(k)];
            for (const ShapTree& tree : o.trees) {
                tree.add_interactions(X.data() + i, stride, block, dim, work, scratch);
            }
            // The last corner of the row-major block: for dim 5 it is entry 24, row 4 and column
            // 4.
            block[dim * dim - 1] = o.expected;
        }
    });
    return out;
}

}  // namespace ostrel
