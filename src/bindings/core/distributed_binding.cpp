// The data-parallel fit's native pieces in ostrel._core: exactly rounded
// sums, a chunk's histograms of one tree level, and turning the driver's trees
// into a fitted engine estimator. Registered by core_module.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/core/numpy_vectors.h"
#include "bindings/engine_sharing.h"
#include "distributed/exact_sum.h"
#include "distributed/level_histograms.h"
#include "distributed/plain_model.h"
#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"

namespace py = pybind11;

namespace {

using ostrel_bindings::CArray;
using ostrel_bindings::to_numpy;

// Entry k of both lists is one chunk's terms in compressed form: cell c owns terms[k] from
// offsets[k][c] up to, but not including, offsets[k][c + 1]. With offsets [0, 2, 3] and terms [a,
// b, c], cell 0 holds a and b and cell 1 holds c. The core routine gets bare pointers without
// lengths, so the shapes are checked here first.
py::array_t<double> merge_exact(const std::vector<CArray<std::int64_t>>& offsets,
                                const std::vector<CArray<double>>& terms) {
    // Emptiness has to be ruled out before the next statement, which reads offsets[0].
    if (offsets.size() != terms.size() || offsets.empty()) {
        throw py::value_error("merge_exact needs one offsets array per terms array, at least one of each");
    }
    // The first array fixes the cell count for the rest. An array holding just [0] means zero
    // cells and is accepted; a zero-length array gives -1, which the loop rejects before it reads
    // ok[0].
    const py::ssize_t cells = offsets[0].size() - 1;
    std::vector<const std::int64_t*> o;
    std::vector<const double*> t;
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        if (offsets[k].ndim() != 1 || offsets[k].size() - 1 != cells || cells < 0) {
            throw py::value_error("merge_exact: offsets arrays must all describe the same number of cells");
        }
        const std::int64_t* ok = offsets[k].data();
        // Starting at 0 and ending at the term count, together with the non-decreasing test below,
        // keeps each cell's slice inside its terms array. A cell without terms is allowed: its two
        // offsets are equal.
        if (ok[0] != 0 || ok[cells] != terms[k].size()) {
            throw py::value_error("merge_exact: offsets " + std::to_string(k) + " do not match its terms");
        }
        for (py::ssize_t c = 0; c < cells; ++c) {
            if (ok[c + 1] < ok[c]) throw py::value_error("merge_exact: offsets must not decrease");
        }
        // These pointers borrow from the arrays held by the two arguments, which live until the
        // call returns, so nothing is copied.
        o.push_back(ok);
        t.push_back(terms[k].data());
    }
    std::vector<double> out;
    {
        // The merge touches plain C++ memory, so other Python threads may run meanwhile. The block
        // ends before to_numpy, which creates a Python object and needs the GIL back.
        py::gil_scoped_release release;
        out = ostrel::distributed::merge_and_round(o, t, static_cast<std::size_t>(cells));
    }
    return to_numpy(std::move(out));
}

// Checks the arrays' shapes and the wanted positions, then computes the histograms without the GIL
// and returns them as a dict of numpy arrays. Row i of codes goes with node[i] and g[i], while
// wanted has one entry per node of the level.
py::dict level_histograms(const CArray<std::uint8_t>& codes, const CArray<std::int32_t>& node,
                          const CArray<double>& g, const CArray<std::int32_t>& wanted, std::int32_t n_wanted,
                          std::int32_t slots) {
    if (codes.ndim() != 2) throw py::value_error("codes must be a 2-D array");
    const py::ssize_t n = codes.shape(0);
    if (node.ndim() != 1 || g.ndim() != 1 || node.shape(0) != n || g.shape(0) != n) {
        throw py::value_error("node and g need one entry per row of codes");
    }
    // A row is coded in one of slots bins, so the count is held between 1 and the engine's
    // kMaxBins. n_wanted may be 0.
    if (slots < 1 || slots > pelm::kMaxBins || n_wanted < 0) throw py::value_error("bad slot or node count");
    const auto n_nodes = static_cast<std::int32_t>(wanted.size());
    for (py::ssize_t v = 0; v < wanted.size(); ++v) {
        // With n_wanted 2, positions 0 and 1 pass and 2 is refused. Negative entries pass this
        // test too, so the histogram code receives them as they are.
        if (wanted.data()[v] >= n_wanted) throw py::value_error("wanted position out of range");
    }
    // The map views the numpy buffer in place, relying on the argument to keep that buffer alive
    // through the call.
    const Eigen::Map<const pelm::BinCodes> c(codes.data(), n, codes.shape(1));
    ostrel::distributed::LevelHistograms h;
    {
        py::gil_scoped_release release;
        h = ostrel::distributed::level_histograms(c, node.data(), g.data(), wanted.data(), n_nodes, n_wanted,
                                                  slots);
    }
    py::dict out = ostrel_bindings::split_cells_dict(h);
    // The per-node arrays are moved out of h, so their contents can't be read from h after these
    // lines. The per-split cells were put in the dict before that.
    out["node_counts"] = to_numpy(std::move(h.node_counts));
    out["node_sum_offsets"] = to_numpy(std::move(h.node_sum_offsets));
    out["node_sum_terms"] = to_numpy(std::move(h.node_sum_terms));
    return out;
}

// Copies Python tree records into C++ vectors, so the result holds no Python references and can
// outlive the records. A missing required key raises a Python error, and nothing is returned for
// the trees read before it.
std::vector<ostrel::distributed::PlainTree> plain_trees(const py::handle& trees) {
    std::vector<ostrel::distributed::PlainTree> plain;
    for (const py::handle& t : trees) {
        ostrel::distributed::PlainTree p;
        p.feature = t["feature"].cast<std::vector<std::int32_t>>();
        p.threshold = t["threshold"].cast<std::vector<double>>();
        p.left = t["left"].cast<std::vector<std::int32_t>>();
        p.value = t["value"].cast<std::vector<double>>();
        p.importances = t["importances"].cast<std::vector<double>>();
        // Covers are optional: a record without them leaves the field as PlainTree creates it.
        if (t.contains("covers")) p.covers = t["covers"].cast<std::vector<double>>();
        plain.push_back(std::move(p));
    }
    return plain;
}

// The estimator comes in as a plain object because two engine classes are accepted. The trees are
// converted before the lock is taken, so a malformed record raises while the model is still
// untouched.
void install_plain_model(const py::object& estimator, std::int32_t n_train, double base_prediction,
                         std::int32_t n_bins, const std::vector<std::vector<double>>& edges,
                         const std::vector<bool>& is_binary, const py::list& trees, double learning_rate) {
    const std::vector<ostrel::distributed::PlainTree> plain = plain_trees(trees);
    // Installing replaces the model like a fit does: under the estimator's
    // exclusive lock, keyed like the other bindings' by the bound object.
    const auto install = [&](auto& engine) {
        ostrel_bindings::with_estimator_exclusive(&engine, [&] {
            ostrel::distributed::install_plain_model(engine, n_train, base_prediction, n_bins, edges, is_binary,
                                                     plain, learning_rate);
        });
    };
    // The type is tested before the cast, and the cast yields a reference, so the model is
    // installed in the caller's own estimator and not in a copy.
    if (py::isinstance<ostrel::OstrelRegressor>(estimator)) {
        install(estimator.cast<ostrel::OstrelRegressor&>());
    } else if (py::isinstance<ostrel::OstrelClassifier>(estimator)) {
        install(estimator.cast<ostrel::OstrelClassifier&>());
    } else {
        throw py::type_error("install_plain_model expects a CppOstrelRegressor or CppOstrelClassifier");
    }
}

// The outer list has one tree list per class. They are converted in order before the lock is
// taken, so a bad record in a late class can't leave the estimator with some classes replaced.
void install_plain_multiclass(ostrel::OstrelMulticlassClassifier& estimator, std::int32_t n_train,
                              const std::vector<double>& bases, std::int32_t n_bins,
                              const std::vector<std::vector<double>>& edges, const std::vector<bool>& is_binary,
                              const py::list& class_trees, double learning_rate) {
    std::vector<std::vector<ostrel::distributed::PlainTree>> trees;
    for (const py::handle& list : class_trees) trees.push_back(plain_trees(list));
    ostrel_bindings::with_estimator_exclusive(&estimator, [&] {
        ostrel::distributed::install_plain_multiclass(estimator, n_train, bases, n_bins, edges, is_binary, trees,
                                                      learning_rate);
    });
}

// Pybind11 copies numpy input into dense Eigen matrices like these, so the fit works on its own
// data even if the caller's arrays change. The fit replaces the model, hence the exclusive lock on
// the estimator.
void fit_plain_multiclass(ostrel::OstrelMulticlassClassifier& estimator, const Eigen::MatrixXd& X,
                          const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights) {
    ostrel_bindings::with_estimator_exclusive(&estimator, [&] { estimator.fit_plain(X, Y, class_weights); });
}

}  // namespace

// Declared outside the unnamed namespace: inside it, the name would have internal linkage and
// would not link to the definition in the other source file.
void register_distributed_growth(py::module_& m);  // distributed_growth_binding.cpp

void register_distributed(py::module_& m) {
    register_distributed_growth(m);
    m.def("merge_exact", &merge_exact, py::arg("offsets"), py::arg("terms"),
          "Merges per-chunk exact-sum term lists (offsets of length cells + 1, terms) and rounds every cell once.");
    m.def("level_histograms", &level_histograms, py::arg("codes"), py::arg("node"), py::arg("g"),
          py::arg("wanted"), py::arg("n_wanted"), py::arg("slots"),
          "A chunk's histograms of one tree level: counts and exact-sum terms per wanted node, column and bin, "
          "and per node of the level.");
    m.def("install_plain_model", &install_plain_model, py::arg("estimator"), py::arg("n_train"),
          py::arg("base_prediction"), py::arg("n_bins"), py::arg("edges"), py::arg("is_binary"), py::arg("trees"),
          py::arg("learning_rate"),
          "Makes an unfitted engine estimator a fitted plain-path model of the given bins and trees.");
    m.def("install_plain_multiclass", &install_plain_multiclass, py::arg("estimator"), py::arg("n_train"),
          py::arg("bases"), py::arg("n_bins"), py::arg("edges"), py::arg("is_binary"), py::arg("class_trees"),
          py::arg("learning_rate"),
          "Makes an unfitted multiclass engine a fitted plain-path model: one tree list and initial logit per class.");
    m.def("fit_plain_multiclass", &fit_plain_multiclass, py::arg("estimator"), py::arg("X"), py::arg("Y"),
          py::arg("class_weights"),
          "Fits the multiclass engine's one-vs-rest ensembles on the training rows themselves (no resampling).");
}
