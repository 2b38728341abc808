#include "bindings/core/fit_hooks.h"

#include <pybind11/eigen.h>

namespace py = pybind11;

namespace ostrel_bindings {

namespace {

bool on_main_thread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// A Python function of the rows' raw scores (m, K) as a metric of the
// engine; an error it raises is kept in `pending` and ends the fit.
ostrel::HeldOutMetric python_metric(const py::object& function,
                                    const std::shared_ptr<std::optional<py::error_already_set>>& pending) {
    if (function.is_none()) return {};
    auto kept = std::make_shared<py::object>(function);
    return [kept, pending](const ostrel::Columns& F) {
        Eigen::MatrixXd scores(F.empty() ? 0 : F.front().size(), static_cast<Eigen::Index>(F.size()));
        for (std::size_t k = 0; k < F.size(); ++k) scores.col(static_cast<Eigen::Index>(k)) = F[k];
        py::gil_scoped_acquire gil;
        try {
            return (*kept)(py::cast(std::move(scores))).cast<double>();
        } catch (py::error_already_set& error) {
            pending->emplace(std::move(error));
        } catch (const py::cast_error&) {
            PyErr_SetString(PyExc_TypeError, "eval_metric must return a number");
            pending->emplace();
        }
        throw ostrel::FitInterrupted();
    };
}

// A Python function objective(y, F) -> (gradient, hessian) as the engine's
// objective; an error it raises is kept in `pending` and ends the fit.
std::shared_ptr<const ostrel::Objective> python_objective(
    const py::object& function, const std::shared_ptr<std::optional<py::error_already_set>>& pending) {
    if (function.is_none()) return nullptr;
    auto kept = std::make_shared<py::object>(function);
    return std::make_shared<const ostrel::Objective>(
        [kept, pending](const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& gradient,
                        Eigen::VectorXd& hessian) {
            py::gil_scoped_acquire gil;
            try {
                const py::object result = (*kept)(py::cast(y), py::cast(F));
                if (!py::isinstance<py::tuple>(result) || py::len(result) != 2) {
                    PyErr_SetString(PyExc_TypeError, "the loss must return a pair (gradient, hessian)");
                    throw py::error_already_set();
                }
                const py::tuple pair = result.cast<py::tuple>();
                gradient = pair[0].cast<Eigen::VectorXd>();
                hessian = pair[1].cast<Eigen::VectorXd>();
                return;
            } catch (py::error_already_set& error) {
                pending->emplace(std::move(error));
            } catch (const py::cast_error&) {
                PyErr_SetString(PyExc_TypeError, "the loss must return a pair of 1-D arrays of numbers");
                pending->emplace();
            }
            throw ostrel::FitInterrupted();
        });
}

}  // namespace

FitHooks::FitHooks(const py::object& on_round, const py::object& train_X, const py::object& train_y,
                   const py::object& train_w, const py::object& eval_metric, const py::object& train_metric,
                   const py::object& objective)
    : pending_(std::make_shared<std::optional<py::error_already_set>>()),
      held_out_metric_(python_metric(eval_metric, pending_)),
      objective_(python_objective(objective, pending_)) {
    if (on_main_thread()) {
        interrupt_ = std::make_shared<ostrel::FitInterrupt>([pending = pending_] {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return false;
            // Takes the error out of the interpreter's indicator until rethrow.
            pending->emplace();
            return true;
        });
    }
    if (on_round.is_none() && train_X.is_none()) return;
    observer_ = std::make_shared<ostrel::RoundObserver>();
    if (!train_X.is_none()) {
        observer_->X = train_X.cast<Eigen::MatrixXd>();
        observer_->Y = train_y.cast<Eigen::MatrixXd>();
        if (!train_w.is_none()) observer_->w = train_w.cast<Eigen::VectorXd>();
        observer_->train_metric = python_metric(train_metric, pending_);
    }
    if (on_round.is_none()) return;
    // The function is kept alive by the observer, which the fit's options
    // hold until the call returns; it is only ever touched under the lock.
    auto function = std::make_shared<py::object>(on_round);
    observer_->on_round = [function, pending = pending_](const ostrel::RoundReport& report) {
        py::gil_scoped_acquire gil;
        try {
            return py::bool_((*function)(report.rounds, report.train_loss, report.validation_loss)).cast<bool>();
        } catch (py::error_already_set& error) {
            pending->emplace(std::move(error));
        }
        throw ostrel::FitInterrupted();
    };
}

void FitHooks::rethrow() const {
    if (pending_->has_value()) throw **pending_;
    // The hooks end a fit only once they hold the error that ends it.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace ostrel_bindings
