// The engine's thread setting in ostrel._core: one pool for the whole
// process (shared with _ostrel_cpp, whose estimators do the work), sized by
// the package. Registered by core_module.cpp.

#include <pybind11/pybind11.h>

#include "pelm/parallel.h"

namespace py = pybind11;

void register_engine_threads(py::module_& m) {
    m.def("set_num_threads", &pelm::set_num_threads, py::arg("n"),
          "Threads the engine may use for fits and predictions, the calling thread included: n >= 1 uses n "
          "(1 runs everything on the calling thread), 0 restores the default (all cores). Results do not "
          "depend on it. Raises ValueError for negative n.");
    m.def("get_num_threads", &pelm::get_num_threads, "Threads the engine currently may use.");
    m.def("default_num_threads", &pelm::default_num_threads, "Cores this process may run on (its default).");
}
