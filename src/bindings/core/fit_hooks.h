#pragma once
// What ostrel._core's fits hook into the engine's fit loop: an interruption
// check for Ctrl-C, and an observer that calls a Python function after every
// round and scores training rows for the training curve.
//
// A fit runs without the interpreter lock, so the interpreter's signal
// handlers would run only after it returns. The interruption check
// (ostrel/fit_interrupt.h) briefly takes the interpreter lock and runs the
// pending handlers (PyErr_CheckSignals); when one raises (KeyboardInterrupt
// for SIGINT) the engine unwinds with FitInterrupted and rethrow() raises
// that error. The round function and the metrics are called with the
// interpreter lock taken the same way; an error one raises ends the fit
// likewise.
//
// Taking the interpreter lock while the fit holds its estimator lock cannot
// deadlock: no thread waits for an estimator lock with the interpreter lock
// held (engine_sharing.h). Only the main thread runs signal handlers, so a
// fit on any other thread gets no interruption check.

#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "ostrel/custom_loss.h"
#include "ostrel/fit_interrupt.h"
#include "ostrel/round_observer.h"

namespace ostrel_bindings {

class FitHooks {
public:
    // `on_round`: None, or called as on_round(rounds, train_loss,
    // validation_loss) after every round (NaN for a loss not recorded); a
    // true result ends the fit after that round. `train_X`, `train_y`,
    // `train_w`: None, or training rows (m, d), their targets (m,) or (m, K)
    // and weights (m,) or None, whose loss is recorded every round.
    // `eval_metric`, `train_metric`: None, or called with the raw scores
    // (m, K) of the held-out rows (of the training rows) and returning a
    // float, lower is better, recorded in place of the loss. Call with the
    // interpreter lock held.
    // `objective`: None, or the loss as objective(y, raw_score) ->
    // (gradient, hessian), arrays of y's length (ostrel/custom_loss.h).
    FitHooks(const pybind11::object& on_round, const pybind11::object& train_X, const pybind11::object& train_y,
             const pybind11::object& train_w, const pybind11::object& eval_metric,
             const pybind11::object& train_metric, const pybind11::object& objective);

    // The interruption check for the fit's options; null off the main thread.
    std::shared_ptr<ostrel::FitInterrupt> interrupt() const { return interrupt_; }
    // The observer for the fit's options; null without a round function or
    // training rows.
    std::shared_ptr<ostrel::RoundObserver> observer() const { return observer_; }
    // The held-out metric for the fit's options; empty without one.
    const ostrel::HeldOutMetric& held_out_metric() const { return held_out_metric_; }
    // The objective for the fit's options; null without one.
    std::shared_ptr<const ostrel::Objective> objective() const { return objective_; }

    // Raises the error that ended the fit (the interpreter lock held again).
    [[noreturn]] void rethrow() const;

private:
    std::shared_ptr<std::optional<pybind11::error_already_set>> pending_;
    std::shared_ptr<ostrel::FitInterrupt> interrupt_;
    std::shared_ptr<ostrel::RoundObserver> observer_;
    ostrel::HeldOutMetric held_out_metric_;
    std::shared_ptr<const ostrel::Objective> objective_;
};

}  // namespace ostrel_bindings
