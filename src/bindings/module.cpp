// Module entry of _ostrel_cpp. pybind11's module macro provides the import-time
// interpreter version check and multi-phase initialisation (module creation,
// execution, multiple interpreters not supported).

#include <pybind11/pybind11.h>

#include "bindings/bindings.h"
#include "pelm/timing.h"

namespace py = pybind11;

PYBIND11_MODULE(_ostrel_cpp, m) {
    m.doc() = "Ostrel C++ backend \xE2\x80\x94 geometry-aware gradient boosting";

    m.def("variance_ordered_enable_timing", &pelm::variance_ordered_enable_timing,
          py::arg("enable"), "Enable/disable per-call timing prints inside variance_ordered().");

    ostrel_bindings::bind_config(m);
    ostrel_bindings::bind_binary_estimators(m);
    ostrel_bindings::bind_multiclass(m);
}
