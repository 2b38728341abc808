#pragma once
// Registration functions of the module, called in registration order by the
// module's exec step.

#include <pybind11/pybind11.h>

namespace ostrel_bindings {

void bind_config(pybind11::module_& m);
void bind_binary_estimators(pybind11::module_& m);
void bind_multiclass(pybind11::module_& m);

}  // namespace ostrel_bindings
