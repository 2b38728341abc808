// ostrel._persist: dumps and loads of the estimators of _ostrel_cpp. The
// estimator classes are registered by _ostrel_cpp, which is imported first;
// this module only converts between their engine objects and model bytes.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace

PYBIND11_MODULE(_persist, m) {
    m.doc() = "Saving and loading fitted ostrel estimators as bytes";
    // Registers the estimator classes this module casts to and from.
    py::module_::import("_ostrel_cpp");

    m.def("dumps", &dumps, py::arg("estimator"),
          "Serialise an estimator (fitted or not) to bytes. Returns bytes.");
    m.def("loads", &loads, py::arg("data"),
          "Rebuild an estimator from the bytes of dumps(). Raises ValueError on data that is not a valid model.");
    m.attr("FORMAT_VERSION") = ostrel::kModelFormatVersion;
}
