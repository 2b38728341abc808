// ostrel._persist: what the ostrel package needs from the engine objects of
// _ostrel_cpp beyond that module's own interface: dumps and loads of model
// bytes, and the raw scores of the binary classifier (its class offers only
// labels and probabilities, and log-odds rebuilt from probabilities saturate).
// The estimator classes are registered by _ostrel_cpp, imported first.

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/persistence.h"
#include "ostrel/regressor.h"

namespace py = pybind11;

namespace {

py::bytes to_bytes(const std::vector<std::uint8_t>& blob) {
    return py::bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
}

py::bytes dumps(const py::object& estimator) {
    if (py::isinstance<ostrel::OstrelRegressor>(estimator)) {
        return to_bytes(ostrel::save(estimator.cast<const ostrel::OstrelRegressor&>()));
    }
    if (py::isinstance<ostrel::OstrelClassifier>(estimator)) {
        return to_bytes(ostrel::save(estimator.cast<const ostrel::OstrelClassifier&>()));
    }
    if (py::isinstance<ostrel::OstrelMulticlassClassifier>(estimator)) {
        return to_bytes(ostrel::save(estimator.cast<const ostrel::OstrelMulticlassClassifier&>()));
    }
    throw py::type_error(
        "dumps() expects a CppOstrelRegressor, CppOstrelClassifier or CppOstrelMulticlassClassifier, got " +
                         std::string(py::str(py::type::of(estimator).attr("__name__"))));
}

py::object loads(const py::buffer& data) {
    const py::buffer_info info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1) {
        throw py::type_error("loads() expects bytes or another contiguous buffer of bytes");
    }
    const auto* p = static_cast<const std::uint8_t*>(info.ptr);
    const std::size_t n = static_cast<std::size_t>(info.size);
    switch (ostrel::peek_kind(p, n)) {
        case ostrel::EstimatorKind::Regressor: return py::cast(ostrel::load_regressor(p, n));
        case ostrel::EstimatorKind::Classifier: return py::cast(ostrel::load_classifier(p, n));
        case ostrel::EstimatorKind::MulticlassClassifier: return py::cast(ostrel::load_multiclass(p, n));
    }
    throw std::invalid_argument("unknown estimator kind");
}

// Raw scores (log-odds for the binary classifier) of a fitted binary
// estimator; the same values predict and predict_proba are derived from.
Eigen::VectorXd predict_raw(const py::object& estimator, const Eigen::MatrixXd& X) {
    if (py::isinstance<ostrel::OstrelRegressor>(estimator))
        return estimator.cast<const ostrel::OstrelRegressor&>().predict_raw(X);
    if (py::isinstance<ostrel::OstrelClassifier>(estimator))
        return estimator.cast<const ostrel::OstrelClassifier&>().predict_raw(X);
    throw py::type_error("predict_raw() expects a CppOstrelRegressor or CppOstrelClassifier, got " +
                         std::string(py::str(py::type::of(estimator).attr("__name__"))));
}

}  // namespace

PYBIND11_MODULE(_persist, m) {
    m.doc() = "Model bytes and raw scores of ostrel engine estimators";
    // Registers the estimator classes this module casts to and from.
    py::module_::import("_ostrel_cpp");

    m.def("dumps", &dumps, py::arg("estimator"),
          "Serialise an estimator (fitted or not) to bytes. Returns bytes.");
    m.def("loads", &loads, py::arg("data"),
          "Rebuild an estimator from the bytes of dumps(). Raises ValueError on data that is not a valid model.");
    m.def("predict_raw", &predict_raw, py::arg("estimator"), py::arg("X"),
          "Raw scores of a binary estimator (log-odds for the classifier). Returns ndarray (n,).");
    m.attr("FORMAT_VERSION") = ostrel::kModelFormatVersion;
    void register_engine_threads(py::module_&); register_engine_threads(m);  // engine_threads_binding.cpp
}
