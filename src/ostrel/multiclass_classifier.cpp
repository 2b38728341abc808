// Construction, class priors, prediction and importances of the multiclass
// classifier. Its fit is in multiclass_fit.cpp, the loop it runs in
// boosting_loop.cpp.

#include "ostrel/multiclass_classifier.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/class_probabilities.h"
#include "ostrel/forest_scorer.h"
#include "pelm/parallel.h"

namespace ostrel {

OstrelMulticlassClassifier::OstrelMulticlassClassifier(OstrelConfig cfg) : OstrelBase(std::move(cfg)) {}

void OstrelMulticlassClassifier::check_prediction_input(const pelm::MatrixView& X) const {
    // Only trees read the columns; without any, every column count is harmless.
    bool any_tree = false;
    // A class may have an empty list, so one non-empty list is enough to make the column count
    // matter.
    for (const std::vector<WeakLearner>& list : classes_.class_learners) any_tree = any_tree || !list.empty();
    const std::size_t d = feature_indices().size();
    if (any_tree && X.cols() != static_cast<Eigen::Index>(d)) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, the model was fitted on " +
                                    std::to_string(d));
    }
}

// Each column starts at its class's initial logit, and the scorers then add the trees' outputs to
// it in place.
Eigen::MatrixXd OstrelMulticlassClassifier::class_scores(const pelm::MatrixView& X) const {
    const Eigen::Index n = X.rows();
    const Eigen::VectorXd& base = classes_.class_base_predictions;
    const std::vector<std::vector<WeakLearner>>& class_learners = classes_.class_learners;
    const Eigen::Index K = base.size();
    Eigen::MatrixXd out(n, K);
    for (Eigen::Index k = 0; k < K; ++k) out.col(k).setConstant(base[k]);
    // A restored model may hold lists and logits of different lengths. With 3 logits and 2 lists,
    // column 2 keeps its initial logit; lists beyond the logits are ignored.
    const Eigen::Index classes = std::min(K, static_cast<Eigen::Index>(class_learners.size()));
    std::vector<ForestScorer> scorers(static_cast<std::size_t>(classes));
    for (Eigen::Index k = 0; k < classes; ++k) {
        for (const WeakLearner& learner : class_learners[static_cast<std::size_t>(k)])
            scorers[static_cast<std::size_t>(k)].add(learner.tree, learner.learning_rate);
    }
    std::vector<double*> columns(static_cast<std::size_t>(classes));
    // Eigen matrices are column-major by default, so each class's scores are contiguous. The
    // pointers stay valid only while out is not resized.
    for (Eigen::Index k = 0; k < classes; ++k) columns[static_cast<std::size_t>(k)] = out.col(k).data();
    ForestScorer::accumulate_in_blocks(scorers, X, n, nullptr, columns);
    return out;
}

Eigen::MatrixXd OstrelMulticlassClassifier::predict_raw_multi(const pelm::MatrixView& X) const {
    // This has to come first: a model without trees passes the column check whatever the width of
    // X.
    if (!is_fitted()) throw std::runtime_error("Model not fitted");
    check_prediction_input(X);
    return class_scores(X);
}

Eigen::MatrixXd OstrelMulticlassClassifier::predict_proba_multi(const pelm::MatrixView& X) const {
    // The logits are overwritten by their probabilities, so no second matrix is needed.
    Eigen::MatrixXd P = predict_raw_multi(X);
    softmax_rows(P);
    return P;
}

Eigen::VectorXi OstrelMulticlassClassifier::predict_multi(const pelm::MatrixView& X) const {
    const Eigen::MatrixXd P = predict_proba_multi(X);
    Eigen::VectorXi labels(P.rows());
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
        Eigen::Index best = 0;
        for (Eigen::Index k = 1; k < P.cols(); ++k) {
            // The strict comparison keeps the earlier class on a tie: 0.4, 0.4, 0.2 gives 0. A NaN
            // never replaces the current best, but a NaN in column 0 stays best because no
            // comparison with it succeeds.
            if (P(i, k) > P(i, best)) best = k;
        }
        labels[i] = static_cast<int>(best);
    }
    return labels;
}

std::vector<double> OstrelMulticlassClassifier::feature_importances_multi() const {
    // No lists at all gives an empty result, whereas lists that are all empty give d zeros.
    if (classes_.class_learners.empty()) return {};
    const std::size_t d = feature_indices().size();
    std::vector<double> acc(d, 0.0);
    for (const std::vector<WeakLearner>& list : classes_.class_learners) {
        for (const WeakLearner& learner : list) {
            const std::vector<double>& imp = learner.tree.feature_importances();
            // The tree's vector may differ in length from the feature count; the shorter length
            // bounds the loop, and features beyond it gain nothing from this tree.
            const std::size_t count = std::min(d, imp.size());
            for (std::size_t j = 0; j < count; ++j) acc[j] += imp[j];
        }
    }
    double total = 0.0;
    for (const double v : acc) total += v;
    // Sums 3 and 1 become 0.75 and 0.25. When no tree contributes importance the total is 0, and
    // dividing would turn every entry into NaN, so the zeros are returned as they are.
    if (total > 0.0) {
        for (double& v : acc) v /= total;
    }
    return acc;
}

}  // namespace ostrel
