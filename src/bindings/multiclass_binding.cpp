// CppOstrelMulticlassClassifier: owns one engine multiclass estimator. As for
// the binary estimators, arguments are copied into engine matrices and results
// are new arrays that own their storage. The class count is known only after
// a fit; shapes of Y and class_weights are the engine's to judge. Engine work
// and reads run without the interpreter lock (engine_sharing.h).

#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "bindings/engine_matrix.h"
#include "bindings/engine_sharing.h"
#include "ostrel/config.h"
#include "ostrel/multiclass_classifier.h"

namespace py = pybind11;

namespace ostrel_bindings {

namespace {

// Any array convertible to a float64 matrix, copied once into an engine
// matrix the call owns before the engine sees it (engine_matrix.h).
using MatrixArg = EngineMatrix;

}  // namespace

void bind_multiclass(py::module_& m) {
    using ostrel::OstrelConfig;
    using Estimator = ostrel::OstrelMulticlassClassifier;

    // Arguments are converted with the interpreter lock held; engine work and
    // reads then run without it, under the estimator's lock.
    const auto read = [](const Estimator& e, auto&& f) {
        return with_estimator_shared(&e, [&e, &f] { return f(e); });
    };
    py::class_<Estimator> cls(m, "CppOstrelMulticlassClassifier");
    cls.def(py::init<OstrelConfig>(), py::arg("cfg") = OstrelConfig())
        .def(
            "fit",
            [](Estimator& self, const EngineMatrixView& X, MatrixArg Y, const Eigen::VectorXd& class_weights) {
                const pelm::MatrixView rows = X.view();
                const Eigen::MatrixXd& targets = Y.value;
                with_estimator_exclusive(&self, [&] { self.fit(rows, targets, class_weights); });
            },
            py::arg("X"), py::arg("Y"), py::arg("class_weights"),
            "Fit multiclass classifier. Y: (n, K) one-hot, class_weights: (K,).")
        .def(
            "predict",
            [read](const Estimator& self, MatrixArg X) {
                const Eigen::MatrixXd& rows = X.value;
                return read(self, [&rows](const Estimator& e) { return e.predict_multi(rows); });
            },
            py::arg("X"), "Argmax class labels. Returns ndarray (n,) int.")
        .def(
            "predict_proba",
            [read](const Estimator& self, MatrixArg X) {
                const Eigen::MatrixXd& rows = X.value;
                return read(self, [&rows](const Estimator& e) { return e.predict_proba_multi(rows); });
            },
            py::arg("X"), "Softmax probabilities. Returns ndarray (n, K).")
        .def(
            "predict_raw",
            [read](const Estimator& self, MatrixArg X) {
                const Eigen::MatrixXd& rows = X.value;
                return read(self, [&rows](const Estimator& e) { return e.predict_raw_multi(rows); });
            },
            py::arg("X"), "Raw logits. Returns ndarray (n, K).")
        .def("is_fitted", [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.is_fitted(); }); })
        .def("convergence_round",
             [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.convergence_round(); }); })
        .def("last_noise_modulation",
             [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.last_noise_modulation(); }); })
        .def("n_classes", [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.n_classes(); }); })
        .def("X_z", [read](const Estimator& e) { return read(e, [](const Estimator& x) { return Eigen::MatrixXd(x.X_z()); }); })
        .def("partition_ids",
             [read](const Estimator& e) { return read(e, [](const Estimator& x) { return Eigen::VectorXi(x.partition_ids()); }); })
        // Positional only: no keyword name is registered for the matrix.
        .def("to_z",
             [read](const Estimator& e, MatrixArg X) {
                 const Eigen::MatrixXd& rows = X.value;
                 return read(e, [&rows](const Estimator& x) { return x.to_z(rows); });
             })
        .def("apply",
             [read](const Estimator& e, MatrixArg X) {
                 const Eigen::MatrixXd& rows = X.value;
                 return read(e, [&rows](const Estimator& x) { return x.apply(rows); });
             })
        .def("feature_importances",
             [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.feature_importances_multi(); }); })
        .def("train_predictions_multi",
             [read](const Estimator& e) {
                 return read(e, [](const Estimator& x) { return Eigen::MatrixXd(x.train_predictions_multi()); });
             })
        .def("init_noise_modulation",
             [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.init_noise_modulation(); }); })
        .def("n_train", [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.n_train(); }); })
        .def("n_init_reduced",
             [read](const Estimator& e) { return read(e, [](const Estimator& x) { return x.n_init_reduced(); }); })
        .def("__repr__", [read](const Estimator& e) {
            const auto [fitted, K] =
                read(e, [](const Estimator& x) { return std::make_pair(x.is_fitted(), x.n_classes()); });
            return std::string("<CppOstrelMulticlassClassifier fitted=") + (fitted ? "True" : "False") +
                   " K=" + std::to_string(K) + ">";
        });
}

}  // namespace ostrel_bindings
