// Explanations of an engine estimator in ostrel._core: the exact
// path-dependent Shapley contributions and interactions of its raw scores
// (ostrel/forest_explainer.h), and its trees as plain arrays for those that
// read trees themselves. Registered by core_module.cpp.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/engine_matrix.h"
#include "bindings/engine_sharing.h"
#include "ostrel/forest_explainer.h"
#include "ostrel/round_range.h"
#include "ostrel/tree_shap.h"

namespace py = pybind11;

// core_module.cpp: the estimator base of any engine estimator; TypeError for anything else.
const ostrel::OstrelBase& engine_base(const py::object& estimator, const char* caller);

namespace {

// The values as an ndarray of `shape`, owning them without a copy.
py::array_t<double> as_array(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    // The vector moves to the heap so that its buffer outlives this call. The capsule becomes the
    // array's base object and deletes the vector once nothing refers to the array's data.
    auto* owned = new std::vector<double>(std::move(values));
    py::capsule release(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    // Giving a base object makes pybind11 refer to the buffer instead of copying it. No strides
    // are given, so the array is in C order and the values must be laid out with the last axis
    // fastest: for shape (n, K, m), entry [i, k, f] sits at (i * K + k) * m + f.
    return py::array_t<double>(shape, owned->data(), release);
}

// Explains the rows of X with `explain(explainer, rows)` without the
// interpreter lock, by the learners of rounds [start, end) (end None: all);
// the result holds `per_row` values per row and output.
template <typename Explain>
py::array_t<double> explain_rows(const py::object& estimator, const ostrel_bindings::EngineMatrixView& X,
                                 const char* caller, bool square, std::int64_t start, const py::object& end,
                                 Explain explain) {
    const ostrel::OstrelBase& e = engine_base(estimator, caller);
    const pelm::MatrixView rows = X.view();
    // Both sizes are known only once the explainer exists, so the lambda fills them by reference.
    // They may be read only after with_estimator_shared has returned.
    py::ssize_t outputs = 0;
    py::ssize_t dim = 0;
    // The conversion to a C++ integer needs the interpreter lock, so it happens before the lambda
    // runs without it. The 0 for None is a placeholder that the lambda does not use, as it tests
    // for None again.
    const std::int64_t last = end.is_none() ? 0 : end.cast<std::int64_t>();
    std::vector<double> values = ostrel_bindings::with_estimator_shared(&e, [&] {
        // The number of rounds is read in the same locked section that builds the explainer, so
        // both see the same fitted model. The casts make a negative bound a huge unsigned number;
        // the range is not checked here.
        const std::size_t stop = end.is_none() ? ostrel::rounds_kept(e) : static_cast<std::size_t>(last);
        const ostrel::ForestExplainer explainer(e, static_cast<std::size_t>(start), stop);
        outputs = explainer.n_outputs();
        // The extra place after the d features holds the expected value.
        dim = explainer.n_features() + 1;
        return explain(explainer, rows);
    });
    // With 5 rows, 3 outputs and 4 features, dim is 5: the shape is (5, 3, 5), or (5, 3, 5, 5)
    // when square, and the vector must hold 75 or 375 values to match.
    std::vector<py::ssize_t> shape{rows.rows(), outputs, dim};
    if (square) shape.push_back(dim);
    return as_array(std::move(values), std::move(shape));
}

py::array_t<double> contributions(const py::object& estimator, const ostrel_bindings::EngineMatrixView& X,
                                  std::int64_t start, const py::object& end) {
    return explain_rows(estimator, X, "contributions", false, start, end,
                        [](const ostrel::ForestExplainer& f, const pelm::MatrixView& rows) {
                            return f.contributions(rows);
                        });
}

py::array_t<double> interactions(const py::object& estimator, const ostrel_bindings::EngineMatrixView& X) {
    // Interactions take no range from the caller: start 0 with end None covers every round kept.
    return explain_rows(estimator, X, "interactions", true, 0, py::none(),
                        [](const ostrel::ForestExplainer& f, const pelm::MatrixView& rows) {
                            return f.interactions(rows);
                        });
}

// Copies the values into an array that owns its memory, unlike as_array, so the source vector may
// be a local or a temporary.
template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// One tree's nodes as arrays (see the docstring of tree_arrays).
py::dict tree_dict(const ostrel::WeakLearner& learner, std::vector<std::int64_t>& split_counts) {
    const pelm::PartitionTree& tree = learner.tree;
    const std::vector<pelm::TreeNode>& nodes = tree.nodes();
    const std::size_t n = nodes.size();
    // The -1 entries remain at leaves, because the loop leaves those nodes early. A root with two
    // leaves, stored as nodes 0, 1 and 2, gives left {1, -1, -1} and right {2, -1, -1}.
    std::vector<std::int32_t> left(n, -1), right(n, -1), missing(n, -1), features(n, -1);
    std::vector<double> thresholds(n, 0.0);
    py::list categories;  // per node: the levels a split on levels sends left, else None
    for (std::size_t i = 0; i < n; ++i) {
        const pelm::TreeNode& node = nodes[i];
        // Categories is a growing list, not an array filled by index, so each node must append
        // exactly once to stay aligned with the others. Leaves and threshold splits do so here,
        // before the leaf exit; splits on levels do so below.
        if (node.is_leaf || node.category_set < 0) categories.append(py::none());
        if (node.is_leaf) continue;
        if (node.category_set >= 0) {
            std::vector<std::int32_t> levels;
            const pelm::CategorySet& set = tree.parts().category_sets[static_cast<std::size_t>(node.category_set)];
            // Scanning upwards lists the codes in ascending order; a set holding levels 7 and 2
            // comes out as {2, 7}.
            for (std::size_t l = 0; l < 256; ++l) {
                if (set.has_level(l)) levels.push_back(static_cast<std::int32_t>(l));
            }
            categories.append(array_of(levels));
        }
        left[i] = node.left;
        right[i] = node.right;
        missing[i] = node.missing_left ? node.left : node.right;
        features[i] = node.feature;
        // The engine sends a row left when threshold >= its value: the
        // threshold already reads "x <= threshold goes left".
        thresholds[i] = node.threshold;
        ++split_counts[static_cast<std::size_t>(node.feature)];
    }
    py::dict out;
    out["children_left"] = array_of(left);
    out["children_right"] = array_of(right);
    // Where a NaN goes: the side each split learned (or the heavier one).
    out["children_default"] = array_of(missing);
    out["features"] = array_of(features);
    out["thresholds"] = array_of(thresholds);
    out["categories"] = categories;
    // The means are weighted by the covers, so the caller rejects a tree without covers before it
    // gets here.
    out["values"] = array_of(ostrel::node_means(tree));
    out["covers"] = array_of(tree.covers());
    out["learning_rate"] = learner.learning_rate;
    return out;
}

// Works in two steps: it copies what it needs under the estimator's lock, then builds the Python
// objects from the copies, which needs the interpreter lock.
py::dict tree_arrays(const py::object& estimator) {
    const ostrel::OstrelBase& e = engine_base(estimator, "tree_arrays");
    // A copy of every output's learners, taken under the estimator's lock.
    struct Output {
        double base;
        std::vector<ostrel::WeakLearner> learners;
    };
    std::size_t d = 0;
    double learning_rate = 0.0;
    const std::vector<Output> outputs = ostrel_bindings::with_estimator_shared(&e, [&] {
        d = e.fitted_model().feature_indices.size();
        learning_rate = e.config().learning_rate;
        std::vector<Output> copies;
        // Copies the learners themselves, not the pointer, since the pointer leads into the
        // estimator's model and must not be used after the lock is released.
        for (const ostrel::ExplainedOutput& o : ostrel::explained_outputs(e)) copies.push_back({o.base, *o.learners});
        return copies;
    });
    std::vector<double> bases;
    py::list trees;
    std::vector<std::int64_t> counts;
    for (const Output& output : outputs) {
        bases.push_back(output.base);
        // Starts from zero for each output. An output without learners still contributes a row of
        // d zeros and an empty list of trees.
        std::vector<std::int64_t> output_counts(d, 0);
        py::list list;
        for (const ostrel::WeakLearner& learner : output.learners) {
            if (learner.tree.covers().empty()) throw py::value_error(ostrel::kNoCoversMessage);
            list.append(tree_dict(learner, output_counts));
        }
        trees.append(list);
        // Appends one row of exactly d counts per output, which the reshape below relies on.
        counts.insert(counts.end(), output_counts.begin(), output_counts.end());
    }
    py::dict out;
    out["base_scores"] = array_of(bases);
    out["learning_rate"] = learning_rate;
    out["n_features"] = d;
    out["trees"] = trees;
    py::array_t<std::int64_t> split_counts = array_of(counts);
    // The flat counts become one row per output. With 3 outputs and 4 features there are 12
    // counts, and flat index 6 becomes [1, 2].
    out["split_counts"] = split_counts.reshape({static_cast<py::ssize_t>(outputs.size()), static_cast<py::ssize_t>(d)});
    return out;
}

}  // namespace

void register_explain(py::module_& m) {
    // No call guard releases the interpreter lock here, because the functions handle Python
    // objects before and after the locked computation. kw_only makes start and end keyword
    // arguments only.
    m.def("contributions", &contributions, py::arg("estimator"), py::arg("X"), py::kw_only(),
          py::arg("start") = 0, py::arg("end") = py::none(),
          "Exact path-dependent Shapley contributions of a fitted engine estimator's raw scores (log-odds for "
          "the binary classifier, logits for the multiclass one). X: (n, d) engine rows. Returns float64 "
          "(n, K, d + 1): K = 1 for the regressor and the binary classifier, the class count for the multiclass "
          "classifier; entry [i, k, f] is feature f's contribution to row i's output k, [i, k, d] the expected "
          "value (base score plus every tree's learning rate times its cover-weighted mean leaf value). Each "
          "row sums to the raw score. start, end: explain only the learners of rounds [start, end) (end None: "
          "every round kept); the expected value then holds the base score and those trees' means, and each row "
          "sums to the scores of that range (round_scores). Raises ValueError for a model whose trees hold no "
          "covers or a range outside 0 <= start <= end <= rounds kept, RuntimeError before a fit.");
    m.def("interactions", &interactions, py::arg("estimator"), py::arg("X"),
          "Exact path-dependent Shapley interaction values. Returns float64 (n, K, d + 1, d + 1): [i, k, a, b] "
          "half the interaction of features a and b (a != b, symmetric), [i, k, a, a] the main effect of a, "
          "[i, k, d, d] the expected value, zeros in the rest of the last row and column; "
          "[i, k, a, :] sums to contributions [i, k, a]. Errors as contributions.");
    m.def("tree_arrays", &tree_arrays, py::arg("estimator"),
          "The fitted trees as arrays: {'base_scores': (K,), 'learning_rate': the configured rate, "
          "'n_features': d, 'split_counts': int64 (K, d) splits per output and column, 'trees': per output a "
          "list of per-tree dicts of node arrays (children_left, children_right, features: -1 at leaves; "
          "thresholds: x <= threshold goes left, 0 at leaves and at splits on levels; categories: per node None, or "
          "for a split on levels the level codes that go left (every other value goes right); children_default: "
          "where a NaN goes; values: "
          "the leaf value, or for a branch the cover-weighted mean of its leaves, without the learning rate; "
          "covers) and the tree's 'learning_rate'}. Raises ValueError for trees without covers.");
}
