// The ranking pieces of ostrel._core: a ranking loss over query groups
// (ostrel/ranking_loss.h), which _core.fit takes as its objective and boosts
// without calling into Python, and the per-query ranking metrics
// (ostrel/ranking_metrics.h). Registered by core_module.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/core/ranking_binding.h"
#include "ostrel/ranking_loss.h"
#include "ostrel/ranking_metrics.h"

namespace py = pybind11;

namespace ostrel_bindings {

// Gives Python the ranking losses and per-query metrics, converting arguments and leaving the
// arithmetic to the engine. A RankingObjective holds one const loss by shared pointer: its Python
// methods call that loss directly, while ranking_objective_of wraps the same loss as an engine
// objective. Metrics take a separate path and build their query groups from the sizes on every
// call. The interpreter lock is dropped only around the derivative and metric computations, since
// converting arguments and creating results need it.
std::shared_ptr<const ostrel::Objective> ranking_objective_of(const py::object& objective) {
    // Null lets the caller try other kinds of objective instead of handling an exception.
    if (!py::isinstance<RankingObjective>(objective)) return nullptr;
    return ostrel::ranking_objective(objective.cast<const RankingObjective&>().loss);
}

}  // namespace ostrel_bindings

namespace {

using ostrel_bindings::RankingObjective;

// The match is exact and case-sensitive, so "NDCG" raises ValueError just as an unknown name does.
ostrel::RankingMetric parse_metric(const std::string& name) {
    if (name == "ndcg") return ostrel::RankingMetric::Ndcg;
    if (name == "map") return ostrel::RankingMetric::AveragePrecision;
    throw py::value_error("ranking metric must be 'ndcg' or 'map', got '" + name + "'");
}

Eigen::VectorXd query_metric(const std::string& metric, const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                             const std::vector<std::int64_t>& query_sizes, int k) {
    const ostrel::RankingMetric kind = parse_metric(metric);
    const ostrel::QueryGroups queries(query_sizes);
    // Name and sizes are already parsed, and y and F are Eigen copies, so nothing below touches a
    // Python object. The lock is taken back on return, before the result becomes an array.
    py::gil_scoped_release release;
    return ostrel::query_metric(kind, queries, y, F, k);
}

}  // namespace

void register_ranking(py::module_& m) {
    py::class_<RankingObjective>(m, "RankingObjective",
                                 "A ranking loss over query groups, which fit() takes as its objective.")
        .def(py::init([](const std::vector<std::int64_t>& query_sizes, const std::string& loss, int ndcg_at) {
                 // With query_sizes [3, 2], rows 0 to 2 form the first query and rows 3 and 4 the
                 // second. An exception thrown while the groups or the loss are built leaves no
                 // half-made Python object.
                 return RankingObjective{std::make_shared<const ostrel::RankingLoss>(
                     ostrel::QueryGroups(query_sizes), ostrel::parse_ranking_kind(loss), ndcg_at)};
             }),
             py::arg("query_sizes"), py::arg("loss") = "lambdarank", py::arg("ndcg_at") = 10,
             "query_sizes: the row count of each query, whose rows are contiguous and in query order; loss: "
             "'lambdarank' (NDCG@ndcg_at lambda gradients) or 'pairwise' (pairwise logistic loss). ValueError "
             "for a query of no row, another loss or ndcg_at < 1.")
        .def_property_readonly("n_rows", [](const RankingObjective& o) { return o.loss->queries().n_rows(); })
        .def("check_labels", [](const RankingObjective& o, const Eigen::VectorXd& y, const std::string& what) {
                 o.loss->check_labels(y, what.c_str());
             },
             py::arg("y"), py::arg("what") = "y",
             "ValueError naming `what` and the first bad entry unless y holds a whole label from 0 to 31 for "
             "every row.")
        .def("derivatives", [](const RankingObjective& o, const Eigen::VectorXd& y, const Eigen::VectorXd& F) {
                 // Declared outside the inner block because they must outlive the lock-free
                 // section.
                 Eigen::VectorXd gradient;
                 Eigen::VectorXd hessian;
                 {
                     py::gil_scoped_release release;
                     o.loss->derivatives(y, F, gradient, hessian);
                 }
                 // Creating the tuple and its arrays needs the interpreter lock, which the end of
                 // the block above has taken back.
                 return py::make_tuple(gradient, hessian);
             },
             py::arg("y"), py::arg("F"),
             "(gradient, hessian): each row's derivative of the loss with respect to its score (the negated "
             "sum of its lambdas) and its hessian, at labels y and scores F.");
    m.def("ranking_metric", &query_metric, py::arg("metric"), py::arg("y"), py::arg("F"), py::arg("query_sizes"),
          py::arg("k"),
          "Per-query metric (float64 array, one per query) of scores F against labels y: 'ndcg' (NDCG@k, "
          "tied scores sharing their mean discount, 1 for a query without a relevant row) or 'map' (AP@k, "
          "relevant = label > 0, ties ranked relevant last, 1 without a relevant row).");
}
