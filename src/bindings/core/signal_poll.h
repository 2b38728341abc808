#pragma once
// Ctrl-C during an engine fit. A fit runs without the interpreter lock, so
// the interpreter's signal handlers would run only after it returns. The
// poll below gives the fit an interruption check (ostrel/fit_interrupt.h)
// that briefly takes the interpreter lock and runs the pending handlers
// (PyErr_CheckSignals); when one raises (KeyboardInterrupt for SIGINT), the
// engine unwinds with FitInterrupted and rethrow() raises that error.
//
// Taking the interpreter lock while the fit holds its estimator lock cannot
// deadlock: no thread waits for an estimator lock with the interpreter lock
// held (engine_sharing.h). Only the main thread runs signal handlers, so a
// fit on any other thread gets no poll and never takes the lock.

#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "ostrel/fit_interrupt.h"

namespace ostrel_bindings {

class SignalPoll {
public:
    // Call with the interpreter lock held.
    SignalPoll();

    // The check to put into the fit's options; null off the main thread.
    std::shared_ptr<ostrel::FitInterrupt> interrupt() const { return interrupt_; }

    // Raises the error a signal handler raised during the fit (the
    // interpreter lock held again).
    [[noreturn]] void rethrow() const;

private:
    std::shared_ptr<std::optional<pybind11::error_already_set>> pending_;
    std::shared_ptr<ostrel::FitInterrupt> interrupt_;
};

}  // namespace ostrel_bindings
