// Part of an engine estimator's ensemble in ostrel._core: the scores of the
// learners of a range of rounds (ostrel/round_range.h), added to scores the
// caller holds or to the initial scores, and the class probabilities of
// such scores by the classifiers' own rule (ostrel/class_probabilities.h).
// Registered by core_module.cpp.

#include <cstdint>
#include <string>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "bindings/engine_matrix.h"
#include "bindings/engine_sharing.h"
#include "ostrel/class_probabilities.h"
#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/round_range.h"

namespace py = pybind11;

// core_module.cpp: the estimator base of any engine estimator; TypeError for anything else.
const ostrel::OstrelBase& engine_base(const py::object& estimator, const char* caller);

namespace {

// Lets Python evaluate part of an ensemble: it adds the learners of a round range to raw scores,
// counts the rounds and maps raw scores to class probabilities. The first two read the estimator
// under its shared lock, so no fit of it overlaps them. The probability step takes no lock,
// because it looks only at the estimator's type and computes from the scores alone. Calls can be
// chained: the scores of rounds [0, 5) passed back in with rounds [5, 10) give those of [0, 10).
Eigen::MatrixXd round_scores(const py::object& estimator, const ostrel_bindings::EngineMatrixView& X,
                             std::int64_t start, std::int64_t end, const py::object& scores) {
    const ostrel::OstrelBase& e = engine_base(estimator, "round_scores");
    const pelm::MatrixView rows = X.view();
    Eigen::MatrixXd given;
    // The cast copies, so the additions below never write into the caller's array. It has to
    // happen here, while the interpreter lock is still held.
    if (!scores.is_none()) given = scores.cast<Eigen::MatrixXd>();
    return ostrel_bindings::with_estimator_shared(&e, [&] {
        // Counted under the same lock as the additions, so the range is checked against the very
        // ensemble that is then read.
        const std::size_t rounds = ostrel::rounds_kept(e);
        // Must precede the casts to size_t below, where a start of -1 would turn into a huge
        // unsigned value.
        ostrel::check_round_range(start, end, rounds);
        // The caller's scores are moved, not copied again, as nothing reads them afterwards.
        Eigen::MatrixXd out = scores.is_none() ? ostrel::initial_round_scores(e, rows.rows()) : std::move(given);
        ostrel::add_rounds(e, rows, static_cast<std::size_t>(start), static_cast<std::size_t>(end), out);
        // The matrix owns its storage, so it stays valid after the estimator's lock is released.
        return out;
    });
}

std::size_t rounds_kept(const py::object& estimator) {
    const ostrel::OstrelBase& e = engine_base(estimator, "rounds_kept");
    return ostrel_bindings::with_estimator_shared(&e, [&e] { return ostrel::rounds_kept(e); });
}

Eigen::MatrixXd class_probabilities(const py::object& estimator, const Eigen::MatrixXd& scores) {
    if (py::isinstance<ostrel::OstrelClassifier>(estimator)) {
        // Checked first because col(0) would silently ignore further columns and does not exist in
        // a matrix of none.
        if (scores.cols() != 1) {
            throw py::value_error("scores of the binary classifier must have 1 column, got " +
                                  std::to_string(scores.cols()));
        }
        return ostrel::binary_probabilities(scores.col(0));
    }
    if (py::isinstance<ostrel::OstrelMulticlassClassifier>(estimator)) {
        // The softmax overwrites its argument, so it works on a copy of the const scores.
        Eigen::MatrixXd P = scores;
        ostrel::softmax_rows(P);
        return P;
    }
    throw py::type_error("class_probabilities() expects a CppOstrelClassifier or CppOstrelMulticlassClassifier, got " +
                         std::string(py::str(py::type::of(estimator).attr("__name__"))));
}

}  // namespace

// The None default of scores is what makes round_scores start from the initial scores.
void register_rounds(py::module_& m) {
    m.def("round_scores", &round_scores, py::arg("estimator"), py::arg("X"), py::arg("start"), py::arg("end"),
          py::arg("scores") = py::none(),
          "Raw scores of the learners of rounds [start, end) of a fitted engine estimator, every output: "
          "float64 (n, K), K = 1 for the regressor and the binary classifier. The learners' additions go onto "
          "scores (n, K) when given, onto every output's initial score otherwise, row by row in round order as "
          "prediction adds them: rounds [0, k) give the raw scores of the model fitted with k rounds, and "
          "adding rounds one range at a time gives the same bits as adding them at once. Raises ValueError "
          "unless 0 <= start <= end <= the rounds kept, for X of another column count or scores of another "
          "shape; RuntimeError before a fit.");
    m.def("rounds_kept", &rounds_kept, py::arg("estimator"),
          "The rounds a fitted engine estimator kept: its learner count per output. RuntimeError before a fit.");
    m.def("class_probabilities", &class_probabilities, py::arg("estimator"), py::arg("scores"),
          "Class probabilities of raw scores (n, K) by the classifier's own rule: (n, 2) from the binary "
          "classifier's log-odds (n, 1), the softmax of each row for the multiclass classifier.");
}
