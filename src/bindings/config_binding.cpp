// The OstrelConfig Python class: one property per record field, in the
// registration order Python users see, plus the text form.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/bindings.h"
#include "ostrel/config.h"

namespace py = pybind11;
using ostrel::OstrelConfig;

namespace ostrel_bindings {

// Exposes the engine's configuration record to Python as a mutable class. Each property is bound
// to a member pointer, so Python reads and writes act directly on the C++ record inside the Python
// object. An assignment checks only that the value converts to the field's C++ type; ranges and
// combinations are not looked at here. The names a configuration holds are checked when a fit
// starts, by the check_config_names calls in core_module.cpp.
void bind_config(py::module_& m) {
    // The only constructor takes no arguments, so Python code creates a record with its default
    // values and then assigns fields one by one; passing keywords raises TypeError. The compiler
    // does not notice a record field that has no property here, so a new field needs its own line
    // to be visible in Python. A property string is free text to the compiler too: it must be kept
    // equal to the member name by hand. The text form is built from the current values at each
    // call.
    py::class_<OstrelConfig>(m, "OstrelConfig")
        .def(py::init<>())
        .def_readwrite("n_rounds", &OstrelConfig::n_rounds)
        .def_readwrite("learning_rate", &OstrelConfig::learning_rate)
        .def_readwrite("max_depth", &OstrelConfig::max_depth)
        .def_readwrite("min_samples_leaf", &OstrelConfig::min_samples_leaf)
        .def_readwrite("reduce_ratio", &OstrelConfig::reduce_ratio)
        .def_readwrite("expand_ratio", &OstrelConfig::expand_ratio)
        .def_readwrite("y_weight", &OstrelConfig::y_weight)
        .def_readwrite("refit_interval", &OstrelConfig::refit_interval)
        .def_readwrite("auto_noise", &OstrelConfig::auto_noise)
        .def_readwrite("noise_guard", &OstrelConfig::noise_guard)
        .def_readwrite("refit_noise_floor", &OstrelConfig::refit_noise_floor)
        .def_readwrite("auto_expand", &OstrelConfig::auto_expand)
        .def_readwrite("min_train_samples", &OstrelConfig::min_train_samples)
        .def_readwrite("bandwidth", &OstrelConfig::bandwidth)
        .def_readwrite("pelm_min_samples_leaf", &OstrelConfig::pelm_min_samples_leaf)
        .def_readwrite("pelm_n_partitions", &OstrelConfig::pelm_n_partitions)
        .def_readwrite("n_bins", &OstrelConfig::n_bins)
        .def_readwrite("random_state", &OstrelConfig::random_state)
        .def_readwrite("variance_weighted", &OstrelConfig::variance_weighted)
        .def_readwrite("adaptive_y_weight", &OstrelConfig::adaptive_y_weight)
        .def_readwrite("blend_cross_term", &OstrelConfig::blend_cross_term)
        .def_readwrite("syn_partition_correct", &OstrelConfig::syn_partition_correct)
        .def_readwrite("y_geom_coupling", &OstrelConfig::y_geom_coupling)
        .def_readwrite("selective_target", &OstrelConfig::selective_target)
        .def_readwrite("selective_k_pairs", &OstrelConfig::selective_k_pairs)
        .def_readwrite("d_geom_threshold", &OstrelConfig::d_geom_threshold)
        .def_readwrite("residual_correct_lambda", &OstrelConfig::residual_correct_lambda)
        .def_readwrite("partitioner", &OstrelConfig::partitioner)
        .def_readwrite("reduce_method", &OstrelConfig::reduce_method)
        .def_readwrite("generation_strategy", &OstrelConfig::generation_strategy)
        .def_readwrite("adaptive_reduce_ratio", &OstrelConfig::adaptive_reduce_ratio)
        .def_readwrite("sample_block_n", &OstrelConfig::sample_block_n)
        .def_readwrite("leave_last_block_out", &OstrelConfig::leave_last_block_out)
        .def_readwrite("loss", &OstrelConfig::loss)
        .def_readwrite("convergence_tol", &OstrelConfig::convergence_tol)
        .def_readwrite("pos_class_weight", &OstrelConfig::pos_class_weight)
        .def("__repr__", [](const OstrelConfig& c) { return ostrel::to_string(c); });
}

}  // namespace ostrel_bindings
