// CppOstrelRegressor and CppOstrelClassifier: each owns one engine estimator.
// Arguments are copied into engine matrices; results are new arrays that own
// their storage (stored members are copied first, so later fits never change
// an array already returned).

#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "ostrel/classifier.h"
#include "ostrel/config.h"
#include "ostrel/regressor.h"

namespace py = pybind11;

namespace ostrel_bindings {

namespace {

// Any array convertible to a column-major float64 matrix; always copied into
// an engine matrix before the engine sees it.
using MatrixArg = Eigen::Ref<const Eigen::MatrixXd>;

constexpr const char* kRhoTraceDoc =
    "Per-refit |\xCF\x81(geom, residuals)| trace. Empty if adaptive_y_weight=False.";
constexpr const char* kYwEffTraceDoc = "Per-refit effective y_weight trace (= y_weight * |\xCF\x81|).";

// The methods both classes share, from is_fitted to __repr__, in their
// registration order.
template <typename Estimator>
void bind_shared_methods(py::class_<Estimator>& cls, const std::string& class_name) {
    cls.def("is_fitted", &Estimator::is_fitted)
        .def("convergence_round", &Estimator::convergence_round)
        .def("last_noise_modulation", &Estimator::last_noise_modulation)
        .def("rho_trace", [](const Estimator& e) { return std::vector<double>(e.rho_trace); }, kRhoTraceDoc)
        .def("yw_eff_trace", [](const Estimator& e) { return std::vector<double>(e.yw_eff_trace); },
             kYwEffTraceDoc)
        .def("X_z", [](const Estimator& e) { return Eigen::MatrixXd(e.X_z); })
        .def("partition_ids", [](const Estimator& e) { return Eigen::VectorXi(e.partition_ids); })
        .def("train_predictions", [](const Estimator& e) { return Eigen::VectorXd(e.train_predictions); })
        // Positional only: no keyword name is registered for the matrix.
        .def("to_z", [](const Estimator& e, MatrixArg X) { return e.to_z(Eigen::MatrixXd(X)); })
        .def("apply", [](const Estimator& e, MatrixArg X) { return e.apply(Eigen::MatrixXd(X)); })
        .def("feature_importances", &Estimator::feature_importances)
        .def("init_noise_modulation", &Estimator::init_noise_modulation)
        .def("n_train", &Estimator::n_train)
        .def("n_init_reduced", &Estimator::n_init_reduced)
        .def("__repr__", [class_name](const Estimator& e) {
            return "<" + class_name + " fitted=" + (e.is_fitted() ? "True" : "False") + ">";
        });
}

}  // namespace

void bind_binary_estimators(py::module_& m) {
    using ostrel::OstrelClassifier;
    using ostrel::OstrelConfig;
    using ostrel::OstrelRegressor;

    py::class_<OstrelRegressor> regressor(m, "CppOstrelRegressor");
    regressor.def(py::init<OstrelConfig>(), py::arg("cfg") = OstrelConfig())
        .def(
            "fit",
            [](OstrelRegressor& self, MatrixArg X, const Eigen::VectorXd& y) {
                self.fit_boosting(Eigen::MatrixXd(X), y);
            },
            py::arg("X"), py::arg("y"), "Fit the regressor. X: (n, d) float64, y: (n,) float64")
        .def(
            "predict", [](const OstrelRegressor& self, MatrixArg X) { return self.predict(Eigen::MatrixXd(X)); },
            py::arg("X"), "Predict continuous values. Returns ndarray (n,).");
    bind_shared_methods(regressor, "CppOstrelRegressor");

    py::class_<OstrelClassifier> classifier(m, "CppOstrelClassifier");
    classifier.def(py::init<OstrelConfig>(), py::arg("cfg") = OstrelConfig())
        .def(
            "fit",
            [](OstrelClassifier& self, MatrixArg X, const Eigen::VectorXd& y) {
                self.fit_boosting(Eigen::MatrixXd(X), y);
            },
            py::arg("X"), py::arg("y"), "Fit the classifier. y must be float-encoded 0/1.")
        .def(
            "predict", [](const OstrelClassifier& self, MatrixArg X) { return self.predict(Eigen::MatrixXd(X)); },
            py::arg("X"), "Hard class labels (0 or 1). Returns ndarray (n,) int.")
        .def(
            "predict_proba",
            [](const OstrelClassifier& self, MatrixArg X) { return self.predict_proba(Eigen::MatrixXd(X)); },
            py::arg("X"), "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].");
    bind_shared_methods(classifier, "CppOstrelClassifier");
}

}  // namespace ostrel_bindings
