#include "ostrel/classifier.h"

#include <cmath>
#include <utility>

#include "ostrel/held_out.h"

namespace ostrel {

OstrelClassifier::OstrelClassifier(OstrelConfig cfg) : OstrelBase(std::move(cfg)) {}

double OstrelClassifier::initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight) {
    double total = 0.0;
    if (sample_weight != nullptr) {
        for (Eigen::Index i = 0; i < y.size(); ++i) total += (*sample_weight)[i];
    }
    double sum = 0.0;
    double p = 0.0;
    if (total > 0.0) {
        for (Eigen::Index i = 0; i < y.size(); ++i) sum += (*sample_weight)[i] * y[i];
        p = sum / total;
    } else {
        for (Eigen::Index i = 0; i < y.size(); ++i) sum += y[i];
        p = sum / static_cast<double>(y.size());
    }
    // Clamped away from 0 and 1; a NaN mean lands on the upper clamp.
    if (!(p < 0.9999999)) {
        p = 0.9999999;
    } else if (!(p > 1e-7)) {
        p = 1e-7;
    }
    return std::log(p / (1.0 - p));
}

Eigen::VectorXd OstrelClassifier::compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
    const Eigen::Index n = F.size();
    Eigen::VectorXd g(n);
    for (Eigen::Index i = 0; i < n; ++i) g[i] = y[i] - sigmoid(F[i]);
    const double w = config().pos_class_weight;
    if (!(w == 1.0)) {
        for (Eigen::Index i = 0; i < n; ++i) {
            if (y[i] > 0.5) g[i] *= w;
        }
    }
    return g;
}

Eigen::VectorXd OstrelClassifier::compute_hessians(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
    const Eigen::Index n = F.size();
    const double w = config().pos_class_weight;
    Eigen::VectorXd h(n);
    for (Eigen::Index i = 0; i < n; ++i) h[i] = weighted_logistic_hessian(F[i], y[i], w);
    return h;
}

Eigen::VectorXd OstrelClassifier::targets_from_gradients(const Eigen::VectorXd& g,
                                                         const Eigen::VectorXd& F) const {
    Eigen::VectorXd t(g.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) t[i] = g[i] + sigmoid(F[i]);
    return t;
}

double OstrelClassifier::validation_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                                        const Eigen::VectorXd* sample_weight) const {
    return logistic_loss(y, F, config().pos_class_weight, sample_weight);
}

Eigen::VectorXi OstrelClassifier::predict(const Eigen::MatrixXd& X) const {
    const Eigen::VectorXd F = predict_raw(X);
    Eigen::VectorXi labels(F.size());
    for (Eigen::Index i = 0; i < F.size(); ++i) labels[i] = sigmoid(F[i]) >= 0.5 ? 1 : 0;
    return labels;
}

Eigen::MatrixXd OstrelClassifier::predict_proba(const Eigen::MatrixXd& X) const {
    const Eigen::VectorXd F = predict_raw(X);
    Eigen::MatrixXd proba(F.size(), 2);
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        const double p = sigmoid(F[i]);
        proba(i, 0) = 1.0 - p;
        proba(i, 1) = p;
    }
    return proba;
}

}  // namespace ostrel
