// CppOstrelRegressor and CppOstrelClassifier: each owns one engine estimator.
// Arguments are copied into engine matrices; results are new arrays that own
// their storage (stored members are copied first, so later fits never change
// an array already returned). Engine work and reads run without the
// interpreter lock, under the estimator's lock (engine_sharing.h).

#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/engine_matrix.h"
#include "bindings/engine_sharing.h"
#include "ostrel/classifier.h"
#include "ostrel/config.h"
#include "ostrel/regressor.h"

namespace py = pybind11;

namespace ostrel_bindings {

namespace {

// Any array convertible to a float64 matrix, copied once into an engine
// matrix the call owns before the engine sees it (engine_matrix.h).
using MatrixArg = EngineMatrix;
// The training rows of a fit: read in place when their layout allows.
using TrainingRowsArg = EngineMatrixView;

constexpr const char* kRhoTraceDoc =
    "Per-refit |\xCF\x81(geom, residuals)| trace. Empty if adaptive_y_weight=False.";
constexpr const char* kYwEffTraceDoc = "Per-refit effective y_weight trace (= y_weight * |\xCF\x81|).";

// Reads of an estimator: the value is copied out while the estimator's lock
// is shared, without the interpreter lock (a fit may be running elsewhere).
template <typename Estimator, typename F>
auto read(const Estimator& e, F&& f) {
    return with_estimator_shared(&e, [&e, &f] { return f(e); });
}

// The methods both classes share, from is_fitted to __repr__, in their
// registration order.
template <typename Estimator>
void bind_shared_methods(py::class_<Estimator>& cls, const std::string& class_name) {
    cls.def("is_fitted", [](const Estimator& e) { return read(e, [](const Estimator& x) { return x.is_fitted(); }); })
        .def("convergence_round",
             [](const Estimator& e) { return read(e, [](const Estimator& x) { return x.convergence_round(); }); })
        .def("last_noise_modulation",
             [](const Estimator& e) { return read(e, [](const Estimator& x) { return x.last_noise_modulation(); }); })
        .def("rho_trace",
             [](const Estimator& e) { return read(e, [](const Estimator& x) { return std::vector<double>(x.rho_trace()); }); },
             kRhoTraceDoc)
        .def("yw_eff_trace",
             [](const Estimator& e) {
                 return read(e, [](const Estimator& x) { return std::vector<double>(x.yw_eff_trace()); });
             },
             kYwEffTraceDoc)
        .def("X_z", [](const Estimator& e) { return read(e, [](const Estimator& x) { return Eigen::MatrixXd(x.X_z()); }); })
        .def("partition_ids",
             [](const Estimator& e) { return read(e, [](const Estimator& x) { return Eigen::VectorXi(x.partition_ids()); }); })
        .def("train_predictions",
             [](const Estimator& e) {
                 return read(e, [](const Estimator& x) { return Eigen::VectorXd(x.train_predictions()); });
             })
        // Positional only: no keyword name is registered for the matrix.
        .def("to_z",
             [](const Estimator& e, MatrixArg X) {
                 const Eigen::MatrixXd& rows = X.value;
                 return read(e, [&rows](const Estimator& x) { return x.to_z(rows); });
             })
        .def("apply",
             [](const Estimator& e, MatrixArg X) {
                 const Eigen::MatrixXd& rows = X.value;
                 return read(e, [&rows](const Estimator& x) { return x.apply(rows); });
             })
        .def("feature_importances",
             [](const Estimator& e) { return read(e, [](const Estimator& x) { return x.feature_importances(); }); })
        .def("init_noise_modulation",
             [](const Estimator& e) { return read(e, [](const Estimator& x) { return x.init_noise_modulation(); }); })
        .def("n_train", [](const Estimator& e) { return read(e, [](const Estimator& x) { return x.n_train(); }); })
        .def("n_init_reduced",
             [](const Estimator& e) { return read(e, [](const Estimator& x) { return x.n_init_reduced(); }); })
        .def("__repr__", [class_name](const Estimator& e) {
            const bool fitted = read(e, [](const Estimator& x) { return x.is_fitted(); });
            return "<" + class_name + " fitted=" + (fitted ? "True" : "False") + ">";
        });
}

}  // namespace

void bind_binary_estimators(py::module_& m) {
    using ostrel::OstrelClassifier;
    using ostrel::OstrelConfig;
    using ostrel::OstrelRegressor;

    // Arguments are converted with the interpreter lock held; the engine work
    // then runs without it.
    py::class_<OstrelRegressor> regressor(m, "CppOstrelRegressor");
    regressor.def(py::init<OstrelConfig>(), py::arg("cfg") = OstrelConfig())
        .def(
            "fit",
            [](OstrelRegressor& self, const TrainingRowsArg& X, const Eigen::VectorXd& y) {
                const pelm::MatrixView rows = X.view();
                with_estimator_exclusive(&self, [&] { self.fit_boosting(rows, y); });
            },
            py::arg("X"), py::arg("y"), "Fit the regressor. X: (n, d) float64, y: (n,) float64")
        .def(
            "predict",
            [](const OstrelRegressor& self, MatrixArg X) {
                const Eigen::MatrixXd& rows = X.value;
                return with_estimator_shared(&self, [&] { return self.predict(rows); });
            },
            py::arg("X"), "Predict continuous values. Returns ndarray (n,).");
    bind_shared_methods(regressor, "CppOstrelRegressor");

    py::class_<OstrelClassifier> classifier(m, "CppOstrelClassifier");
    classifier.def(py::init<OstrelConfig>(), py::arg("cfg") = OstrelConfig())
        .def(
            "fit",
            [](OstrelClassifier& self, const TrainingRowsArg& X, const Eigen::VectorXd& y) {
                const pelm::MatrixView rows = X.view();
                with_estimator_exclusive(&self, [&] { self.fit_boosting(rows, y); });
            },
            py::arg("X"), py::arg("y"), "Fit the classifier. y must be float-encoded 0/1.")
        .def(
            "predict",
            [](const OstrelClassifier& self, MatrixArg X) {
                const Eigen::MatrixXd& rows = X.value;
                return with_estimator_shared(&self, [&] { return self.predict(rows); });
            },
            py::arg("X"), "Hard class labels (0 or 1). Returns ndarray (n,) int.")
        .def(
            "predict_proba",
            [](const OstrelClassifier& self, MatrixArg X) {
                const Eigen::MatrixXd& rows = X.value;
                return with_estimator_shared(&self, [&] { return self.predict_proba(rows); });
            },
            py::arg("X"), "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].");
    bind_shared_methods(classifier, "CppOstrelClassifier");
}

}  // namespace ostrel_bindings
