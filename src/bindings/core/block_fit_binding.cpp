// Fits whose training rows live elsewhere (on the workers of a cluster) and
// come to the engine one block at a time. ostrel._core.GatheredRows holds
// the row count, the bin edges fitted on all rows elsewhere and a Python
// function that returns the rows of a block by their global row numbers;
// fit() takes it in place of X (y: None) and runs the engine's block-sampled
// fit on it (ostrel/row_source.h), the fit that runs on a matrix in memory.
// Registered by core_module.cpp, whose fit() hands such fits to
// fit_gathered below.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/engine_sharing.h"
#include "ostrel/fit_options.h"
#include "ostrel/held_out.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/row_source.h"
#include "pelm/binner.h"

namespace py = pybind11;

namespace {

// What Python hands over: the rows' description and the function that
// fetches a block, fetch(rows: int32 ndarray) -> (X (m, d), y (m,) or
// one-hot labels (m, K)).
struct GatheredRowsArgs {
    std::int64_t n = 0;
    std::vector<std::vector<double>> edges;
    std::vector<bool> is_binary;
    std::int32_t n_bins = 0;
    std::int32_t n_classes = 0;  // 0: one output
    py::object fetch;
};

// Calls the Python fetch function from the fit, which runs without the
// interpreter lock: takes the lock for the call, and keeps a Python error to
// raise again once the fit has unwound.
class PythonFetch {
public:
    PythonFetch(py::object fetch, bool labels) : fetch_(std::move(fetch)), labels_(labels) {}

    void operator()(const std::vector<std::int32_t>& rows, ostrel::BlockRows& out) {
        py::gil_scoped_acquire gil;
        try {
            py::array_t<std::int32_t> wanted(static_cast<py::ssize_t>(rows.size()), rows.data());
            const py::tuple got = fetch_(wanted).cast<py::tuple>();
            if (got.size() != 2) throw py::value_error("the block fetch must return a pair (X rows, y rows)");
            out.X = got[0].cast<Eigen::MatrixXd>();
            if (labels_) {
                out.labels = got[1].cast<Eigen::MatrixXd>();
            } else {
                out.y = got[1].cast<Eigen::VectorXd>();
            }
        } catch (py::error_already_set& e) {
            error_ = std::make_shared<py::error_already_set>(std::move(e));
            throw std::runtime_error("fetching a block failed");
        }
    }

    // With the interpreter lock: raises the fetch's Python error, if any.
    void raise_error() const {
        if (error_) throw *error_;
    }

private:
    py::object fetch_;
    bool labels_;
    std::shared_ptr<py::error_already_set> error_;
};

// Runs `fit(source)` without the interpreter lock; a Python error of the
// fetch function comes back as itself.
template <typename Fit>
ostrel::FitRecord run_gathered(const void* engine, const py::handle& rows, Fit fit) {
    const GatheredRowsArgs& args = rows.cast<const GatheredRowsArgs&>();
    auto fetch = std::make_shared<PythonFetch>(args.fetch, args.n_classes > 0);
    const ostrel::GatheredRows source(static_cast<Eigen::Index>(args.n), args.edges, args.is_binary, args.n_bins,
                                      [fetch](const std::vector<std::int32_t>& r, ostrel::BlockRows& out) {
                                          (*fetch)(r, out);
                                      });
    try {
        return ostrel_bindings::with_estimator_exclusive(engine, [&] { return fit(source); });
    } catch (const std::runtime_error&) {
        fetch->raise_error();
        throw;
    }
}

void refuse_weights(const Eigen::VectorXd* sample_weight) {
    if (sample_weight != nullptr) throw py::value_error("a fit on gathered rows takes no sample_weight");
}

}  // namespace

// Whether fit()'s X is a GatheredRows.
bool is_gathered_rows(const py::handle& X) { return py::isinstance<GatheredRowsArgs>(X); }

// fit() of the regressor or the binary classifier on gathered rows.
ostrel::FitRecord fit_gathered(ostrel::OstrelBase& engine, const py::handle& rows, const py::handle& X_val,
                               const py::handle& y_val, const ostrel::StoppingRule& rule,
                               const Eigen::VectorXd* sample_weight, const Eigen::VectorXd* sample_weight_val,
                               const ostrel::FitOptions& options) {
    refuse_weights(sample_weight);
    if (rows.cast<const GatheredRowsArgs&>().n_classes != 0) {
        throw py::value_error("these gathered rows carry class labels: fit them with the multiclass classifier");
    }
    if (X_val.is_none()) {
        return run_gathered(&engine, rows, [&](const ostrel::RowSource& s) {
            return engine.fit_rows(s, nullptr, nullptr, options);
        });
    }
    const Eigen::MatrixXd X_v = X_val.cast<Eigen::MatrixXd>();
    const Eigen::VectorXd y_v = y_val.cast<Eigen::VectorXd>();
    ostrel::HeldOutRows held(X_v, rule, sample_weight_val);
    return run_gathered(&engine, rows, [&](const ostrel::RowSource& s) {
        return engine.fit_rows(s, &y_v, &held, options);
    });
}

// fit() of the multiclass classifier on gathered rows.
ostrel::FitRecord fit_gathered(ostrel::OstrelMulticlassClassifier& engine, const py::handle& rows,
                               const py::handle& X_val, const py::handle& Y_val, const ostrel::StoppingRule& rule,
                               const Eigen::VectorXd& class_weights, const Eigen::VectorXd* sample_weight,
                               const Eigen::VectorXd* sample_weight_val, const ostrel::FitOptions& options) {
    refuse_weights(sample_weight);
    const std::int32_t K = rows.cast<const GatheredRowsArgs&>().n_classes;
    if (K < 1) throw py::value_error("the multiclass classifier needs gathered rows with n_classes >= 1");
    const Eigen::VectorXd weights = class_weights.size() == 0 ? Eigen::VectorXd::Ones(K) : class_weights;
    if (X_val.is_none()) {
        return run_gathered(&engine, rows, [&](const ostrel::RowSource& s) {
            return engine.fit_rows(s, K, weights, nullptr, nullptr, options);
        });
    }
    const Eigen::MatrixXd X_v = X_val.cast<Eigen::MatrixXd>();
    const Eigen::MatrixXd Y_v = Y_val.cast<Eigen::MatrixXd>();
    ostrel::HeldOutRows held(X_v, rule, sample_weight_val);
    return run_gathered(&engine, rows, [&](const ostrel::RowSource& s) {
        return engine.fit_rows(s, K, weights, &Y_v, &held, options);
    });
}

// The binner's edges of a small matrix held here (e.g. a column's distinct
// values, which are all the distinct-value rule reads of a column).
static py::tuple bin_edges(const Eigen::MatrixXd& X, std::int32_t n_bins, const std::string& bin_rule) {
    pelm::Binner binner;
    binner.fit(X, n_bins, ostrel::parse_bin_rule(bin_rule));
    return py::make_tuple(binner.edges, binner.is_binary);
}

void register_block_fit(py::module_& m) {
    m.def("bin_edges", &bin_edges, py::arg("X"), py::arg("n_bins"), py::arg("bin_rule") = "quantile",
          "The engine binner's edges of the columns of X (n, d): a pair (edges: one list per column, "
          "is_binary: one flag per column), as a fit on X computes them.");
    py::class_<GatheredRowsArgs>(m, "GatheredRows",
                                 "Training rows that come to a fit one block at a time: pass it to fit() as X "
                                 "(y None). n: the row count; edges, is_binary: every column's bin edges fitted on "
                                 "all n rows (the binner's own, value for value); n_bins: the bin count they were "
                                 "fitted with; fetch(rows) -> (X_rows (m, d), y_rows): the rows of the given global "
                                 "row numbers (int32 ndarray), in that order, with their targets ((m,) values, or "
                                 "(m, K) one-hot labels when n_classes = K > 0, for the multiclass classifier). "
                                 "The fit needs block sampling (0 < sample_block_n < n) and is the in-memory fit "
                                 "of the same rows, except that the training rows' scores are not kept; an error "
                                 "raised by fetch ends the fit and is raised again.")
        .def(py::init([](std::int64_t n, std::vector<std::vector<double>> edges, std::vector<bool> is_binary,
                         std::int32_t n_bins, py::object fetch, std::int32_t n_classes) {
                 if (!PyCallable_Check(fetch.ptr())) throw py::type_error("fetch must be callable");
                 return GatheredRowsArgs{n, std::move(edges), std::move(is_binary), n_bins, n_classes,
                                         std::move(fetch)};
             }),
             py::arg("n"), py::arg("edges"), py::arg("is_binary"), py::arg("n_bins"), py::arg("fetch"),
             py::kw_only(), py::arg("n_classes") = 0)
        .def_readonly("n", &GatheredRowsArgs::n)
        .def_readonly("n_classes", &GatheredRowsArgs::n_classes);
}
