#include "bindings/core/signal_poll.h"

namespace py = pybind11;

namespace ostrel_bindings {

namespace {

bool on_main_thread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

SignalPoll::SignalPoll() : pending_(std::make_shared<std::optional<py::error_already_set>>()) {
    if (!on_main_thread()) return;
    interrupt_ = std::make_shared<ostrel::FitInterrupt>([pending = pending_] {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        // Takes the error out of the interpreter's indicator until rethrow.
        pending->emplace();
        return true;
    });
}

void SignalPoll::rethrow() const {
    if (pending_->has_value()) throw **pending_;
    // The poll stops a fit only once it holds a handler's error.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace ostrel_bindings
