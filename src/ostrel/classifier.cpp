/*
 * Supplies the logistic loss and turns the log-odds that predict_raw returns into hard labels or
 * two-column probabilities.
 */
#include "ostrel/classifier.h"

#include <utility>

#include "ostrel/class_probabilities.h"

namespace ostrel {

OstrelClassifier::OstrelClassifier(OstrelConfig cfg) : OstrelBase(std::move(cfg)) {}

std::unique_ptr<SingleOutputLoss> OstrelClassifier::make_loss(const Eigen::VectorXd* y_val) const {
    return std::make_unique<LogisticLoss>(config().pos_class_weight, y_val);
}

Eigen::VectorXi OstrelClassifier::predict(const Eigen::MatrixXd& X) const {
    const Eigen::VectorXd F = predict_raw(X);
    Eigen::VectorXi labels(F.size());
    // The comparison includes the boundary, so a raw score of exactly 0, where the sigmoid is 0.5,
    // gets label 1.
    for (Eigen::Index i = 0; i < F.size(); ++i) labels[i] = sigmoid(F[i]) >= 0.5 ? 1 : 0;
    return labels;
}

Eigen::MatrixXd OstrelClassifier::predict_proba(const Eigen::MatrixXd& X) const {
    return binary_probabilities(predict_raw(X));
}

}  // namespace ostrel
