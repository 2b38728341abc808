// CppOstrelMulticlassClassifier: owns one engine multiclass estimator. As for
// the binary estimators, arguments are copied into engine matrices and results
// are new arrays that own their storage. The class count is known only after
// a fit; shapes of Y and class_weights are the engine's to judge.

#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "ostrel/config.h"
#include "ostrel/multiclass_classifier.h"

namespace py = pybind11;

namespace ostrel_bindings {

namespace {

// Any array convertible to a column-major float64 matrix; always copied into
// an engine matrix before the engine sees it.
using MatrixArg = Eigen::Ref<const Eigen::MatrixXd>;

}  // namespace

void bind_multiclass(py::module_& m) {
    using ostrel::OstrelConfig;
    using Estimator = ostrel::OstrelMulticlassClassifier;

    py::class_<Estimator> cls(m, "CppOstrelMulticlassClassifier");
    cls.def(py::init<OstrelConfig>(), py::arg("cfg") = OstrelConfig())
        .def(
            "fit",
            [](Estimator& self, MatrixArg X, MatrixArg Y, const Eigen::VectorXd& class_weights) {
                self.fit(Eigen::MatrixXd(X), Eigen::MatrixXd(Y), class_weights);
            },
            py::arg("X"), py::arg("Y"), py::arg("class_weights"),
            "Fit multiclass classifier. Y: (n, K) one-hot, class_weights: (K,).")
        .def(
            "predict", [](const Estimator& self, MatrixArg X) { return self.predict_multi(Eigen::MatrixXd(X)); },
            py::arg("X"), "Argmax class labels. Returns ndarray (n,) int.")
        .def(
            "predict_proba",
            [](const Estimator& self, MatrixArg X) { return self.predict_proba_multi(Eigen::MatrixXd(X)); },
            py::arg("X"), "Softmax probabilities. Returns ndarray (n, K).")
        .def(
            "predict_raw",
            [](const Estimator& self, MatrixArg X) { return self.predict_raw_multi(Eigen::MatrixXd(X)); },
            py::arg("X"), "Raw logits. Returns ndarray (n, K).")
        .def("is_fitted", &Estimator::is_fitted)
        .def("convergence_round", &Estimator::convergence_round)
        .def("last_noise_modulation", &Estimator::last_noise_modulation)
        .def("n_classes", &Estimator::n_classes)
        .def("X_z", [](const Estimator& e) { return Eigen::MatrixXd(e.X_z); })
        .def("partition_ids", [](const Estimator& e) { return Eigen::VectorXi(e.partition_ids); })
        // Positional only: no keyword name is registered for the matrix.
        .def("to_z", [](const Estimator& e, MatrixArg X) { return e.to_z(Eigen::MatrixXd(X)); })
        .def("apply", [](const Estimator& e, MatrixArg X) { return e.apply(Eigen::MatrixXd(X)); })
        .def("feature_importances", &Estimator::feature_importances_multi)
        .def("train_predictions_multi",
             [](const Estimator& e) { return Eigen::MatrixXd(e.train_predictions_multi); })
        .def("init_noise_modulation", &Estimator::init_noise_modulation)
        .def("n_train", &Estimator::n_train)
        .def("n_init_reduced", &Estimator::n_init_reduced)
        .def("__repr__", [](const Estimator& e) {
            return std::string("<CppOstrelMulticlassClassifier fitted=") + (e.is_fitted() ? "True" : "False") +
                   " K=" + std::to_string(e.n_classes()) + ">";
        });
}

}  // namespace ostrel_bindings
