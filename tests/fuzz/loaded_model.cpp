#include "loaded_model.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Core>

#include "ostrel/classifier.h"
#include "ostrel/forest_explainer.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "pelm/pelm.h"
#include "persist/model_container.h"
#include "persist/persistence.h"

namespace ostrel_fuzz {
namespace {

using ostrel::OstrelBase;
using ostrel::persist::EstimatorKind;

// A loaded model is asked about rows of its own width and a few more; a
// width beyond any plausible table is left alone (an honest model of that
// width would cost as much memory to probe).
constexpr Eigen::Index kMaxProbeColumns = 4096;

Eigen::MatrixXd probe_rows(Eigen::Index n, Eigen::Index d) {
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = static_cast<double>(i % 7) - 3.0;
    if (X.size() > 0) X(0, 0) = std::numeric_limits<double>::quiet_NaN();
    return X;
}

// Runs `f`; a std::runtime_error is one of the refusals a loaded model may
// give (not fitted, training data left out), any other exception escapes.
template <class F>
void refusal_allowed(F&& f) {
    try {
        f();
    } catch (const std::runtime_error&) {
    }
}

void use(OstrelBase& e, EstimatorKind kind, ostrel::OstrelMulticlassClassifier* multi) {
    const auto d = static_cast<Eigen::Index>(e.feature_indices().size());
    if (d > kMaxProbeColumns) return;
    const Eigen::MatrixXd X = probe_rows(4, d);
    refusal_allowed([&] { e.predict_raw(X); });
    refusal_allowed([&] { e.predict_from_trees(X, -1); });
    refusal_allowed([&] { e.predict_from_trees(X, 1); });
    refusal_allowed([&] { e.feature_importances(); });
    if (kind == EstimatorKind::MulticlassClassifier) {
        refusal_allowed([&] { multi->feature_importances_multi(); });
        if (multi->is_fitted()) refusal_allowed([&] { multi->predict_multi(X); });
    }
    if (e.is_fitted()) {
        try {
            const ostrel::ForestExplainer explainer(e);
            if (explainer.n_features() <= kMaxProbeColumns) {
                const Eigen::MatrixXd Xe = probe_rows(2, explainer.n_features());
                explainer.contributions(Xe);
            }
        } catch (const std::invalid_argument&) {
            // a tree without covers (older formats) has no explanation
        }
    }
    if (e.model() && e.model()->X_z.cols() <= kMaxProbeColumns) {
        const Eigen::MatrixXd Xm = probe_rows(4, e.model()->X_z.cols());
        refusal_allowed([&] { e.to_z(Xm); });
        refusal_allowed([&] { e.apply(Xm); });
    }
    refusal_allowed([&] { e.X_z(); });
    refusal_allowed([&] { e.partition_ids(); });
    refusal_allowed([&] { e.train_predictions(); });
}

template <class Estimator>
void save_both_ways(const Estimator& e) {
    for (const bool keep : {false, true}) ostrel::persist::save(e, {keep});
}

}  // namespace

bool load_and_use(const std::uint8_t* data, std::size_t size) {
    try {
        const EstimatorKind kind = ostrel::persist::peek_kind(data, size);
        if (kind == EstimatorKind::Regressor) {
            ostrel::OstrelRegressor reg = ostrel::persist::load_regressor(data, size);
            use(reg, kind, nullptr);
            save_both_ways(reg);
        } else if (kind == EstimatorKind::Classifier) {
            ostrel::OstrelClassifier cls = ostrel::persist::load_classifier(data, size);
            use(cls, kind, nullptr);
            save_both_ways(cls);
        } else {
            ostrel::OstrelMulticlassClassifier multi = ostrel::persist::load_multiclass(data, size);
            use(multi, kind, &multi);
            save_both_ways(multi);
        }
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace ostrel_fuzz
