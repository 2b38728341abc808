// The data-parallel fit's growing pieces in ostrel._core: the engine's bin
// rules for edges from order statistics and for coding rows, the starting
// scores, a worker's rows (ShardRows) and a tree grown level by level on the
// driver (LevelTree). Registered by distributed_binding.cpp.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/core/numpy_vectors.h"
#include "distributed/initial_scores.h"
#include "ostrel/absolute_error_loss.h"
#include "distributed/level_tree.h"
#include "distributed/shard_rows.h"
#include "ostrel/config.h"
#include "ostrel/fit_options.h"
#include "ostrel/held_out.h"
#include "ostrel/round_trees.h"
#include "pelm/binner.h"

namespace py = pybind11;

namespace {

using ostrel::distributed::LevelDecisions;
using ostrel::distributed::LevelHistograms;
using ostrel::distributed::LevelTree;
using ostrel::distributed::ShardRows;

using ostrel_bindings::CArray;
using ostrel_bindings::to_numpy;

// Copies size() elements straight from the array's buffer, whatever its number of dimensions; an
// empty array gives an empty vector. The copy owns its memory, so it can be read after the GIL is
// released and after the array is gone.
template <typename T>
std::vector<T> to_vector(const CArray<T>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

// A chunk's rows coded by the fitted edges, as the engine's binner codes them.
pelm::BinCodes bin_codes(const pelm::MatrixView& X,
                         const std::vector<std::vector<double>>& edges, const std::vector<bool>& is_binary,
                         std::int32_t n_bins) {
    // The binner is assembled from known parts and not fitted on X, so the chunk gets the same
    // edges as the other chunks. Fitting it here would derive edges from this chunk's rows alone,
    // and codes from different chunks would no longer be comparable.
    pelm::Binner binner;
    binner.n_bins = n_bins;
    binner.edges = edges;
    binner.is_binary = is_binary;
    // Set by hand because no fit runs on this binner.
    binner.fitted = true;
    // The binner holds its own copies of the edges and flags, so no Python object is needed while
    // the rows are coded. The GIL is back before the codes are converted for the caller.
    py::gil_scoped_release release;
    return binner.transform(X);
}

// Reads the tuple by position: feature, bin, left, value, leaf. decisions_tuple writes the same
// order, so what LevelTree.decide returns can be passed to ShardRows.apply or as move_first
// without change. The two must be edited together.
LevelDecisions decisions_of(const py::tuple& t) {
    LevelDecisions d;
    d.feature = to_vector(t[0].cast<CArray<std::int32_t>>());
    d.bin = to_vector(t[1].cast<CArray<std::int32_t>>());
    d.left = to_vector(t[2].cast<CArray<std::int32_t>>());
    d.value = to_vector(t[3].cast<CArray<double>>());
    d.leaf = to_vector(t[4].cast<CArray<std::int32_t>>());
    const std::size_t m = d.feature.size();
    // The five arrays are parallel, indexed by node. A shorter one would be read past its end when
    // the rows are moved.
    if (d.bin.size() != m || d.left.size() != m || d.value.size() != m || d.leaf.size() != m) {
        throw py::value_error("level decisions need one feature, bin, left child, value and leaf per node");
    }
    return d;
}

// Takes the decisions as an rvalue and empties them: each vector's contents are handed on to numpy
// instead of being kept here as well.
py::tuple decisions_tuple(LevelDecisions&& d) {
    return py::make_tuple(to_numpy(std::move(d.feature)), to_numpy(std::move(d.bin)), to_numpy(std::move(d.left)),
                          to_numpy(std::move(d.value)), to_numpy(std::move(d.leaf)));
}

// The highest loss code that check_loss accepts. A loss added to the enum after Softmax stays
// refused until this constant and the error text are changed.
constexpr std::int32_t kLastLoss = static_cast<std::int32_t>(ostrel::distributed::ShardLoss::Softmax);

// Python passes the loss as a bare integer, and the static_cast to ShardLoss at the call sites
// checks nothing, so this has to run before each of those casts.
void check_loss(std::int32_t loss) {
    if (loss < 0 || loss > kLastLoss) {
        throw py::value_error("loss must be 0 (squared), 1 (absolute), 2 (logistic) or 3 (softmax)");
    }
}

// The constructor behind ShardRows(...) in Python. The codes are taken by value and moved on,
// which spares a second copy of what may be a large matrix. The returned unique_ptr passes
// ownership to the Python object.
std::unique_ptr<ShardRows> new_shard(pelm::BinCodes codes, const Eigen::MatrixXd& targets,
                                     const Eigen::VectorXd& bases, std::int32_t loss, double pos_weight,
                                     double learning_rate, bool newton) {
    ostrel::distributed::ShardSettings s;
    check_loss(loss);
    s.loss = static_cast<ostrel::distributed::ShardLoss>(loss);
    s.pos_weight = pos_weight;
    s.learning_rate = learning_rate;
    s.newton = newton;
    return std::make_unique<ShardRows>(std::move(codes), targets, bases, s);
}

// Turns a Python output number into an index, raising IndexError when it is out of range: with 3
// outputs, 0 to 2 pass while -1 and 3 are refused. Negative numbers aren't counted from the end as
// in a Python list.
std::size_t output_of(const ShardRows& s, std::int64_t k) {
    if (k < 0 || static_cast<std::size_t>(k) >= s.outputs()) throw py::index_error("no such output");
    return static_cast<std::size_t>(k);
}

// The lambdas below share a pattern: Python arguments are converted and checked while the GIL is
// held, the row work then mostly runs without it, and results become Python objects once it is
// held again. A new method that touches a Python object after the release would break this.
void register_shard(py::module_& m) {
    py::class_<ShardRows>(m, "ShardRows",
                          "The rows one worker holds for a data-parallel fit: codes, targets, scores, nodes.")
        .def(py::init(&new_shard), py::arg("codes"), py::arg("targets"), py::arg("bases"), py::arg("loss"),
             py::arg("pos_weight"), py::arg("learning_rate"), py::arg("newton") = false)
        .def("hold_out", &ShardRows::hold_out, py::arg("codes"), py::arg("targets"))
        .def_property_readonly("rows", &ShardRows::rows)
        .def_property_readonly("held_rows", &ShardRows::held_rows)
        .def("start_round", [](ShardRows& s) {
            // The guard ends with the lambda, so the returned value is converted to Python with
            // the GIL held.
            py::gil_scoped_release release;
            return s.start_round();
        })
        .def("zero_output", [](ShardRows& s, std::int64_t k) {
            s.zero_output(output_of(s, k));
        })
        .def("apply", [](ShardRows& s, std::int64_t k, const py::tuple& decisions) {
            // The decisions are copied out of the tuple before the release, since reading a tuple
            // needs the GIL. Both conversions come before apply, so a bad tuple or output number
            // leaves the rows where they are.
            const LevelDecisions d = decisions_of(decisions);
            const std::size_t c = output_of(s, k);
            py::gil_scoped_release release;
            s.apply(c, d);
        })
        .def("histograms", [](ShardRows& s, std::int64_t k, const CArray<std::int32_t>& computed,
                              std::int32_t n_computed, std::int32_t slots, const py::object& move_first) {
            const std::vector<std::int32_t> c = to_vector(computed);
            const std::size_t out = output_of(s, k);
            // None means the rows are already in the right nodes. Otherwise one call both moves
            // them and builds the histograms, saving the driver a separate apply call.
            const bool moves = !move_first.is_none();
            const LevelDecisions d = moves ? decisions_of(move_first.cast<py::tuple>()) : LevelDecisions{};
            LevelHistograms h;
            {
                py::gil_scoped_release release;
                // A null pointer tells the shard not to move rows. The empty decisions built for
                // that case are not passed, as they would look like a real level with no nodes.
                h = s.histograms(out, c, n_computed, slots, moves ? &d : nullptr);
            }
            return ostrel_bindings::split_cells_dict(h);
        }, py::arg("k"), py::arg("computed"), py::arg("n_computed"), py::arg("slots"), py::arg("move_first") = py::none(),
           "The histograms of the computed nodes; with move_first (a level's decisions), the rows move by them first.")
        .def("leaf_hessian_terms", [](const ShardRows& s, std::int64_t k, std::int32_t n_nodes) {
            // The result is an (offsets, terms) pair, the form that LevelTree.finish_leaves reads
            // from each worker. Unrounded terms are sent because rounding per worker would make
            // the sum depend on how the rows were split.
            const std::size_t out = output_of(s, k);
            std::vector<std::int64_t> offsets;
            std::vector<double> terms;
            {
                py::gil_scoped_release release;
                s.leaf_hessian_terms(out, n_nodes, offsets, terms);
            }
            return py::make_tuple(to_numpy(std::move(offsets)), to_numpy(std::move(terms)));
        }, py::arg("k"), py::arg("n_nodes"))
        .def("add_leaf_values", [](ShardRows& s, std::int64_t k, const std::vector<double>& values) {
            // The values arrive as a C++ vector already converted from the Python list, so nothing
            // here needs the GIL once k is checked.
            const std::size_t out = output_of(s, k);
            py::gil_scoped_release release;
            s.add_leaf_values(out, values);
        }, py::arg("k"), py::arg("values"))
        .def("held_out_loss_terms", [](const ShardRows& s) {
            // Gives the held-out loss as exact-sum terms in the same two-array form as the
            // hessians, leaving the rounding to whoever merges the workers' lists.
            std::vector<std::int64_t> offsets;
            std::vector<double> terms;
            s.held_out_loss_terms(offsets, terms);
            return py::make_tuple(to_numpy(std::move(offsets)), to_numpy(std::move(terms)));
        });
}

// Builds one entry of raw pointers per worker, in the order of parts. The pointers don't own their
// arrays, so the caller must hold keep for as long as it uses the result.
std::vector<ostrel::distributed::WorkerLevel> worker_levels(const py::list& parts,
                                                            std::vector<py::object>& keep) {
    std::vector<ostrel::distributed::WorkerLevel> out;
    for (const py::handle& p : parts) {
        // A cast may return a new converted array when the dtype or layout differs, and the
        // worker's dict wouldn't hold that one.
        const auto counts = p["counts"].cast<CArray<std::int64_t>>();
        const auto so = p["sum_offsets"].cast<CArray<std::int64_t>>();
        const auto st = p["sum_terms"].cast<CArray<double>>();
        out.push_back({counts.data(), {so.data(), st.data()}});
        // Without these references a converted array would be freed at the end of the iteration,
        // leaving the pointers just stored dangling. Growth of keep moves the references, not the
        // array buffers.
        keep.insert(keep.end(), {counts, so, st});
    }
    return out;
}

// Every worker's (offsets, terms) of a tree's leaf hessian sums.
std::vector<ostrel::distributed::TermList> worker_hessians(const py::list& parts, std::vector<py::object>& keep) {
    std::vector<ostrel::distributed::TermList> out;
    for (const py::handle& p : parts) {
        // The index is wrapped as a Python int because a handle's subscript takes Python objects
        // or C strings, not C++ integers.
        const auto offsets = p[py::int_(0)].cast<CArray<std::int64_t>>();
        const auto terms = p[py::int_(1)].cast<CArray<double>>();
        out.push_back({offsets.data(), terms.data()});
        // As in worker_levels, keep holds the arrays alive behind the raw pointers.
        keep.insert(keep.end(), {offsets, terms});
    }
    return out;
}

// Output k's tree of a round; Newton leaves (leaf_rule "newton") take the
// loss's step factor and the fit's least hessian.
std::unique_ptr<LevelTree> new_tree(const ostrel::OstrelConfig& config, std::int32_t round, std::int64_t outputs,
                                    std::int64_t k, std::int64_t n_rows, std::int32_t d, std::int32_t slots,
                                    const std::string& split_strategy, const std::string& leaf_rule,
                                    std::int32_t loss, double min_hessian) {
    // Comes first because the loss is cast to the enum further down.
    check_loss(loss);
    pelm::TreeParams params = ostrel::round_tree_params(config, round);
    // Replaces the seed in the round's parameters with one computed from the number of outputs,
    // the round, the configured random state and k, so the outputs of one round don't simply share
    // the round's seed.
    params.random_state = ostrel::tree_seed(outputs, round, config.random_state, k);
    params.split_strategy = ostrel::parse_split_strategy(split_strategy);
    ostrel::distributed::LeafSetting leaves;
    // This flag selects the leaf rule. The least hessian and the scale below are filled in either
    // way, so they don't show which rule is in force.
    leaves.newton = ostrel::parse_leaf_rule(leaf_rule) == ostrel::LeafRule::Newton;
    leaves.min_hessian = min_hessian;
    leaves.scale = ostrel::distributed::newton_scale(static_cast<ostrel::distributed::ShardLoss>(loss), outputs);
    return std::make_unique<LevelTree>(params, n_rows, d, slots, leaves);
}

// Moves the finished tree into a dict, where the vectors become Python lists. The keys are those
// that plain_trees reads, so the dict can go straight into the tree list given to
// install_plain_model; renaming one here means renaming it there.
py::dict tree_record(LevelTree& t) {
    ostrel::distributed::PlainTree p = t.record();
    py::dict out;
    out["feature"] = std::move(p.feature);
    out["threshold"] = std::move(p.threshold);
    out["left"] = std::move(p.left);
    out["value"] = std::move(p.value);
    out["importances"] = std::move(p.importances);
    out["covers"] = std::move(p.covers);
    return out;
}

// The tree and the shards meet through plain arrays: computed and n_computed are arguments of
// ShardRows.histograms, and the tuple from decide is what the shards move their rows by.
// finish_leaves takes the workers' leaf_hessian_terms pairs.
void register_tree(py::module_& m) {
    py::class_<LevelTree>(m, "LevelTree", "One tree of a data-parallel fit, grown level by level on the driver.")
        .def(py::init(&new_tree), py::arg("config"), py::arg("round"), py::arg("outputs"), py::arg("k"),
             py::arg("n_rows"), py::arg("d"), py::arg("slots"), py::arg("split_strategy") = "random",
             py::arg("leaf_rule") = "gradient", py::arg("loss") = 0, py::arg("min_hessian") = 1e-3)
        .def_property_readonly("done", &LevelTree::done)
        .def_property_readonly("waits_for_leaves", &LevelTree::waits_for_leaves)
        .def_property_readonly("n_nodes", &LevelTree::n_nodes)
        .def("finish_leaves", [](LevelTree& t, const py::list& parts) {
            // Declared outside the call expression so that the workers' arrays live until
            // finish_leaves has read them.
            std::vector<py::object> keep;
            return t.finish_leaves(worker_hessians(parts, keep));
        }, py::arg("parts"))
        .def_property_readonly("computed", [](const LevelTree& t) {
            // The explicit copy gives to_numpy a vector to take over, while the tree keeps its own
            // list unchanged.
            return to_numpy(std::vector<std::int32_t>(t.computed()));
        })
        .def_property_readonly("n_computed", &LevelTree::n_computed)
        .def("decide", [](LevelTree& t, const py::list& parts, const std::vector<std::vector<double>>& edges) {
            // Must outlive levels, which points into these arrays. The edges are given again with
            // each call, as they are not among the tree's constructor arguments.
            std::vector<py::object> keep;
            const auto levels = worker_levels(parts, keep);
            return decisions_tuple(t.decide(levels, edges));
        }, py::arg("parts"), py::arg("edges"))
        .def("record", &tree_record);
}

}  // namespace

void register_distributed_growth(py::module_& m) {
    // The quantile functions are steps of one path: quantile_ranks says which sorted values of a
    // column are needed, the caller looks them up, quantile_edges turns them into edges, and
    // bin_codes applies those to a chunk.
    m.def("quantile_count", &pelm::quantile_count, py::arg("distinct"), py::arg("n_bins"),
          "How many quantiles a column of that many distinct values is cut at (0: a binary column).");
    m.def("quantile_ranks", &pelm::quantile_ranks, py::arg("z"), py::arg("n"),
          "Ranks of the z + 1 evenly spaced order statistics of n values (the binner's).");
    m.def("quantile_edges", &pelm::quantile_edges, py::arg("order_stats"),
          "A column's quantile edges from its order statistics at quantile_ranks.");
    m.def("bin_codes", &bin_codes, py::arg("X"), py::arg("edges"), py::arg("is_binary"), py::arg("n_bins"),
          "Rows coded by fitted edges, as the engine's binner codes them.");
    // Returns a position in the sorted target, not a value. The caller finds the value at that
    // rank and passes it to initial_scores as the median.
    m.def("median_rank", &ostrel::median_rank, py::arg("n"),
          "The rank of the target's order statistic the absolute error starts from.");
    // The median has no default, so callers pass a number for the other losses as well. The sums
    // must already be merged over the workers, since n counts the rows of the whole fit.
    m.def("initial_scores", [](std::int32_t loss, const std::vector<double>& sums, std::int64_t n, double median) {
        check_loss(loss);
        return ostrel::distributed::initial_scores(static_cast<ostrel::distributed::ShardLoss>(loss), sums, n, median);
    }, py::arg("loss"), py::arg("target_sums"), py::arg("n"), py::arg("median"),
          "Every output's starting score from its targets' exact sums over n rows (and the median).");
    register_shard(m);
    register_tree(m);
    py::class_<ostrel::LossTracker>(m, "LossTracker", "The running best of held-out losses and when to stop.")
        .def(py::init([](std::int32_t n_iter_no_change, double tol) {
            ostrel::StoppingRule rule;
            rule.n_iter_no_change = n_iter_no_change;
            rule.tol = tol;
            // Checks the rule before a tracker exists, so bad settings fail at construction and
            // not in the middle of a fit.
            ostrel::check_stopping_rule(rule);
            return ostrel::LossTracker(rule);
        }), py::arg("n_iter_no_change"), py::arg("tol"))
        .def("record", &ostrel::LossTracker::record, py::arg("loss"))
        .def_property_readonly("should_stop", &ostrel::LossTracker::should_stop)
        .def_property_readonly("best_count", &ostrel::LossTracker::best_count)
        .def_property_readonly("losses", &ostrel::LossTracker::losses);
}
