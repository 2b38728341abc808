// ostrel._core: the package's own native module, everything the ostrel
// package needs from the engine beyond _ostrel_cpp's interface: fitting with
// held-out rows scored every round (early stopping), row weights and the fit
// options of the engine (ostrel/fit_options.h: leaf rule, multiclass loss,
// plain boosting, split and bin rules); dumps (compact, or with the training
// data) and loads of model bytes, and what a model kept of its geometry state; the
// raw scores of the binary classifier (its class offers only labels and
// probabilities, and log-odds rebuilt from probabilities saturate). The
// engine's thread count (engine_threads_binding.cpp), the data-parallel
// fit's pieces (distributed_binding.cpp) and the per-row explanations
// (explain_binding.cpp) are registered here too. Its fits stop on Ctrl-C and
// may call a function after every round (fit_hooks.h).
// The estimator classes are registered by _ostrel_cpp, imported first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/core/fit_hooks.h"
#include "bindings/core/ranking_binding.h"
#include "bindings/engine_matrix.h"
#include "bindings/engine_sharing.h"
#include "ostrel/classifier.h"
#include "ostrel/config_choices.h"
#include "ostrel/fit_options.h"
#include "ostrel/held_out.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "pelm/pelm.h"
#include "persist/persistence.h"

namespace py = pybind11;

namespace {

// Copies the blob into a new Python bytes object, so the vector can go away afterwards. The
// explicit size matters because model bytes may contain zeros, and a plain char pointer would be
// read only up to the first one. Creating the object needs the interpreter lock.
py::bytes to_bytes(const std::vector<std::uint8_t>& blob) {
    return py::bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// Model bytes of one engine estimator, written without the interpreter lock.
template <typename Estimator>
py::bytes save_shared(const py::object& estimator, bool training_data) {
    // The reference points into the Python object, so the caller's handle has to stay alive until
    // the bytes are written. The cast itself is done here, before the shared section, because it
    // works on a Python object.
    const Estimator& e = estimator.cast<const Estimator&>();
    const ostrel::persist::SaveOptions options{training_data};
    // The lambda touches only C++ state and returns a byte vector; to_bytes runs on that result
    // after the shared section has ended, when Python objects may be created again. Moving
    // to_bytes into the lambda would build a Python object without the interpreter lock.
    return to_bytes(
        ostrel_bindings::with_estimator_shared(&e, [&e, &options] { return ostrel::persist::save(e, options); }));
}

}  // namespace

// block_fit_binding.cpp: fit() on rows gathered block by block (a GatheredRows as X).
bool is_gathered_rows(const py::handle& X);
// Declared between the two unnamed namespaces, not inside one, so that it has external linkage and
// binds to the definition in the other binding file. There is no y parameter: fit_single_output
// hands over only the gathered rows, the held-out pair and the weights. A null weight pointer
// means no weights were given.
ostrel::FitRecord fit_gathered(ostrel::OstrelBase& engine, const py::handle& rows, const py::handle& X_val,
                               const py::handle& y_val, const ostrel::StoppingRule& rule,
                               const Eigen::VectorXd* sample_weight, const Eigen::VectorXd* sample_weight_val,
                               const ostrel::FitOptions& options);
// The multiclass overload takes class_weights by reference, so absence cannot be a null pointer
// here; fit_multiclass passes an empty vector when the caller gave None.
ostrel::FitRecord fit_gathered(ostrel::OstrelMulticlassClassifier& engine, const py::handle& rows,
                               const py::handle& X_val, const py::handle& Y_val, const ostrel::StoppingRule& rule,
                               const Eigen::VectorXd& class_weights, const Eigen::VectorXd* sample_weight,
                               const Eigen::VectorXd* sample_weight_val, const ostrel::FitOptions& options);

// The estimator base of any engine estimator; TypeError for anything else.
// Shared with the other binding files of the module.
const ostrel::OstrelBase& engine_base(const py::object& estimator, const char* caller) {
    // Each branch casts to the concrete class that was just tested and lets C++ convert the
    // reference to the base. The result refers to the engine object owned by the Python estimator,
    // so it must not be kept longer than that estimator.
    if (py::isinstance<ostrel::OstrelRegressor>(estimator)) return estimator.cast<const ostrel::OstrelRegressor&>();
    if (py::isinstance<ostrel::OstrelClassifier>(estimator)) return estimator.cast<const ostrel::OstrelClassifier&>();
    if (py::isinstance<ostrel::OstrelMulticlassClassifier>(estimator)) {
        return estimator.cast<const ostrel::OstrelMulticlassClassifier&>();
    }
    // The caller's name opens the message, so a wrong argument to dumps reads "dumps() expects a
    // ...". The class name is looked up through the Python type, which works for whatever object
    // was passed.
    throw py::type_error(std::string(caller) +
                         "() expects a CppOstrelRegressor, CppOstrelClassifier or CppOstrelMulticlassClassifier, got " +
                         std::string(py::str(py::type::of(estimator).attr("__name__"))));
}

namespace {

// Turns the runtime class of the estimator into the template argument of save_shared, since the
// save call is made on the concrete type and not on the common base.
py::bytes dumps(const py::object& estimator, bool training_data) {
    // Called for its TypeError alone and the returned reference is dropped. Because it lets only
    // the three estimator classes through, the last return below can take the multiclass class
    // without testing for it.
    engine_base(estimator, "dumps");
    if (py::isinstance<ostrel::OstrelRegressor>(estimator)) {
        return save_shared<ostrel::OstrelRegressor>(estimator, training_data);
    }
    if (py::isinstance<ostrel::OstrelClassifier>(estimator)) {
        return save_shared<ostrel::OstrelClassifier>(estimator, training_data);
    }
    return save_shared<ostrel::OstrelMulticlassClassifier>(estimator, training_data);
}

// What a loaded model kept of its geometry state: whether it holds the
// training data, and the partition count of its geometry model (0 without).
py::dict geometry_state(const py::object& estimator) {
    const ostrel::OstrelBase& e = engine_base(estimator, "geometry_state");
    // Both values are read in one shared section, so they describe the same fitted model. The
    // lambda returns them as a plain pair by value; the dict is filled only afterwards, from
    // copies that no longer depend on the estimator.
    const auto [kept, partitions] = ostrel_bindings::with_estimator_shared(&e, [&e] {
        const ostrel::FittedModel& m = e.fitted_model();
        // The geometry model pointer may be null, and it is tested before the tree is read;
        // without a model the partition count is 0.
        return std::make_pair(!m.training_rows_left_out(), m.model ? m.model->tree.n_leaves() : 0);
    });
    py::dict out;
    out["training_data"] = kept;
    out["n_partitions"] = partitions;
    return out;
}

// Accepts whatever offers a buffer of single bytes, picks the loader from the kind stored in the
// data, and hands back a new Python object of the matching estimator class.
py::object loads(const py::buffer& data) {
    // The buffer_info holds the view on the caller's memory until the function returns, so the
    // pointer taken from it below stays valid through peek_kind and the loader without a copy.
    const py::buffer_info info = data.request();
    // The loaders get just a pointer and a length, so the bytes must lie one after another. A
    // memoryview sliced with [::2] has stride 2 and is refused; so are a float64 array, with item
    // size 8, and a two-dimensional byte array.
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1) {
        throw py::type_error("loads() expects bytes or another contiguous buffer of bytes");
    }
    const auto* p = static_cast<const std::uint8_t*>(info.ptr);
    const std::size_t n = static_cast<std::size_t>(info.size);
    // The kind is read first because each kind has its own loader and return type. The switch has
    // no default label, which lets a compiler warn when an enumerator is added without a case
    // here.
    switch (ostrel::persist::peek_kind(p, n)) {
        case ostrel::persist::EstimatorKind::Regressor: return py::cast(ostrel::persist::load_regressor(p, n));
        case ostrel::persist::EstimatorKind::Classifier: return py::cast(ostrel::persist::load_classifier(p, n));
        case ostrel::persist::EstimatorKind::MulticlassClassifier:
            return py::cast(ostrel::persist::load_multiclass(p, n));
    }
    // Reached when the kind matches none of the cases. pybind11 translates std::invalid_argument
    // into a Python ValueError, the error loads() documents for data that is not a valid model.
    throw std::invalid_argument("unknown estimator kind");
}

// Raw scores (log-odds for the binary classifier) of a fitted binary
// estimator; the same values predict and predict_proba are derived from.
Eigen::VectorXd predict_raw(const py::object& estimator, const Eigen::MatrixXd& X) {
    using ostrel_bindings::with_estimator_shared;
    // The two branches look alike but call predict_raw on different concrete classes. X has
    // already been converted to an engine matrix by the argument caster, so the lambdas work on
    // C++ data only and return their scores by value.
    if (py::isinstance<ostrel::OstrelRegressor>(estimator)) {
        const auto& e = estimator.cast<const ostrel::OstrelRegressor&>();
        return with_estimator_shared(&e, [&] { return e.predict_raw(X); });
    }
    if (py::isinstance<ostrel::OstrelClassifier>(estimator)) {
        const auto& e = estimator.cast<const ostrel::OstrelClassifier&>();
        return with_estimator_shared(&e, [&] { return e.predict_raw(X); });
    }
    // A multiclass estimator ends up here too: the return type is one vector with one score per
    // row, which cannot hold one score per class.
    throw py::type_error("predict_raw() expects a CppOstrelRegressor or CppOstrelClassifier, got " +
                         std::string(py::str(py::type::of(estimator).attr("__name__"))));
}

std::string type_name(const py::handle& obj) { return py::str(py::type::of(obj).attr("__name__")); }

// Copies an array argument into an engine matrix (a 1-D array is one column).
Eigen::MatrixXd to_matrix(const py::handle& obj, const char* name) {
    // A cast that fails would surface as a general pybind11 cast error; catching it here lets the
    // message name the argument and the type that was passed. A three-dimensional array takes this
    // path.
    try {
        return obj.cast<Eigen::MatrixXd>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string(name) + " must be a 2-D array of numbers, got " + type_name(obj));
    }
}

// The training rows of a fit: a Fortran-ordered float64 array is read in
// place (the caller's reference keeps it alive for the call), anything else
// is copied like to_matrix does.
struct TrainingRows {
    TrainingRows(const py::handle& obj, const char* name) {
        // The second argument allows conversion, so input that cannot be read in place may still
        // load as a copy. A false result means that neither way worked.
        if (!rows.load(obj, true)) {
            throw py::type_error(std::string(name) + " must be a 2-D array of numbers, got " + type_name(obj));
        }
    }
    // The view does not own the numbers; it depends on the rows member. A TrainingRows therefore
    // has to be a named local that outlives the engine call, as in the two fit functions below,
    // and not a temporary.
    pelm::MatrixView view() const { return rows.view(); }
    ostrel_bindings::EngineMatrixView rows;
};

Eigen::VectorXd to_vector(const py::handle& obj, const char* name) {
    // Same scheme as to_matrix: Eigen's caster does the conversion and the cast error becomes a
    // TypeError that carries the argument's name.
    try {
        return obj.cast<Eigen::VectorXd>();
    } catch (const py::cast_error&) {
        throw py::type_error(std::string(name) + " must be a 1-D array of numbers, got " + type_name(obj));
    }
}

// Builds the part of the result that all estimator kinds share. fit() adds the train_loss entry
// afterwards, when there are training-curve rows.
py::dict record_dict(const ostrel::FitRecord& record) {
    py::dict out;
    out["validation_loss"] = py::cast(record.validation_loss);
    out["best_iteration"] = record.best_iteration;
    out["n_iter"] = record.n_iter;
    return out;
}

// The record of a fit without held-out rows: every round run is kept.
ostrel::FitRecord all_rounds_kept(std::size_t learner_count) {
    // The validation_loss field is left untouched, so a fit without held-out rows reports no
    // losses. With 100 learners both counters become 100: nothing was cut back, so the best round
    // is the last one.
    ostrel::FitRecord record;
    record.n_iter = static_cast<std::int32_t>(learner_count);
    record.best_iteration = record.n_iter;
    return record;
}

// Optional per-row weights: an engine vector, absent for None.
struct RowWeights {
    RowWeights(const py::handle& obj, const char* name) : given(!obj.is_none()) {
        // The vector is converted only when weights were passed. An empty array is not None: it
        // counts as given, and its wrong length is left for the engine to judge.
        if (given) values = to_vector(obj, name);
    }
    // The pointer refers to this object's own member, so the RowWeights must outlive the engine
    // call that receives it. In fit() both are locals that last until the function returns.
    const Eigen::VectorXd* get() const { return given ? &values : nullptr; }
    bool given;
    Eigen::VectorXd values;
};

// The monotone directions of a fit: None (no constraints) or a sequence of
// -1, 0 and 1; anything else raises ValueError.
std::vector<std::int8_t> monotone_directions(const py::object& monotonic_cst) {
    // An empty list gives the same empty vector as None, and check_constraint_columns then treats
    // the fit as unconstrained.
    if (monotonic_cst.is_none()) return {};
    std::vector<std::int8_t> directions;
    for (const py::handle item : monotonic_cst) {
        const py::object value = py::reinterpret_borrow<py::object>(item);
        // The order of the tests matters. In Python bool is a subclass of int, so True would pass
        // as 1 if bools were not refused first, and the range is read only once the value is known
        // to be an int. For instance 1.0 and "1" fail the type test, while 2 fails the range test.
        if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value) ||
            value.cast<long long>() < -1 || value.cast<long long>() > 1) {
            throw py::value_error("monotonic_cst entries must be -1, 0 or 1, got " +
                                  py::repr(value).cast<std::string>());
        }
        // Narrowing to eight bits loses nothing here, since the value was just shown to be -1, 0
        // or 1.
        directions.push_back(static_cast<std::int8_t>(value.cast<int>()));
    }
    return directions;
}

// The interaction groups of a fit: None (no constraints) or a sequence of
// sequences of column indices.
std::vector<std::vector<std::int32_t>> interaction_groups(const py::object& interaction_cst) {
    if (interaction_cst.is_none()) return {};
    try {
        // Only the nesting and the element type are settled by this cast: [[0, 1], [2]] becomes
        // two groups. Whether the indices exist in X is decided later, in
        // check_constraint_columns, once the column count is known.
        return interaction_cst.cast<std::vector<std::vector<std::int32_t>>>();
    } catch (const py::cast_error&) {
        throw py::type_error("interaction_cst must be None or a list of lists of column indices, got " +
                             type_name(interaction_cst));
    }
}

// One direction per column of X, when there are any, and groups of columns
// of X.
void check_constraint_columns(const ostrel::FitOptions& options, Eigen::Index columns) {
    // An empty vector means no constraints and skips the test. Otherwise three directions for a
    // four-column X raise, because the directions are matched to columns by position.
    if (!options.monotone.empty() && static_cast<Eigen::Index>(options.monotone.size()) != columns) {
        throw py::value_error("monotonic_cst has " + std::to_string(options.monotone.size()) + " entries, X has " +
                              std::to_string(columns) + " columns");
    }
    for (const std::vector<std::int32_t>& group : options.interaction_groups) {
        for (const std::int32_t f : group) {
            // Column indices run from 0 to columns - 1, so with 3 columns both 3 and -1 are
            // refused. Negative numbers do not count from the end as they do in Python.
            if (f < 0 || f >= columns) {
                throw py::value_error("interaction_cst names column " + std::to_string(f) + ", X has " +
                                      std::to_string(columns) + " columns");
            }
        }
    }
}

// Serves the regressor and the binary classifier, whose y is a single column. It converts the
// Python arguments first and then makes one engine call in the exclusive section; the engine
// objects passed by reference or pointer are locals or belong to fit(), so they outlive that call.
template <typename Estimator>
ostrel::FitRecord fit_single_output(Estimator& engine, const py::handle& X, const py::handle& y,
                                    const py::handle& X_val, const py::handle& y_val,
                                    const ostrel::StoppingRule& rule, const RowWeights& w,
                                    const RowWeights& w_val, const ostrel::FitOptions& options) {
    // Runs before any array is converted, so a bad name in the configuration is reported before
    // large inputs are copied. The flag is true for the regressor alone.
    ostrel::check_config_names(engine.config(), std::is_same_v<Estimator, ostrel::OstrelRegressor>);
    // Gathered rows are no array, so this branch has to come before TrainingRows, which expects
    // numbers. It also returns before the constraint columns are compared with X and before y is
    // converted; y is not passed on.
    if (is_gathered_rows(X)) return fit_gathered(engine, X, X_val, y_val, rule, w.get(), w_val.get(), options);
    const TrainingRows X_rows(X, "X");
    const pelm::MatrixView X_m = X_rows.view();
    // This is the first point where the column count of X is known, which is why the constraints
    // were not compared with it while the options were built.
    check_constraint_columns(options, X_m.cols());
    const Eigen::VectorXd y_v = to_vector(y, "y");
    using ostrel_bindings::with_estimator_exclusive;
    // X_val alone decides the branch. check_fit_arguments has already made sure that y_val is
    // present exactly when X_val is, so y_val can be converted below without its own test.
    if (X_val.is_none()) {
        with_estimator_exclusive(&engine, [&] { engine.fit_boosting(X_m, y_v, w.get(), options); });
        // This overload of the fit is used without a returned record, so the round count is taken
        // from the learners the engine now holds.
        return all_rounds_kept(engine.learners().size());
    }
    const Eigen::MatrixXd X_v = to_matrix(X_val, "X_val");
    const Eigen::VectorXd y_vv = to_vector(y_val, "y_val");
    // With held-out rows the engine produces the record itself, and it passes through the
    // exclusive section as the return value. The stopping rule is handed over even when early
    // stopping is off, in which case n_iter_no_change is 0.
    return with_estimator_exclusive(
        &engine, [&] { return engine.fit_boosting(X_m, y_v, X_v, y_vv, rule, w.get(), w_val.get(), options); });
}

// The multiclass counterpart of fit_single_output: labels are a matrix with one column per class,
// and class weights come on top of the row weights.
ostrel::FitRecord fit_multiclass(ostrel::OstrelMulticlassClassifier& engine, const py::handle& X,
                                 const py::handle& Y, const py::handle& X_val, const py::handle& Y_val,
                                 const ostrel::StoppingRule& rule, const py::handle& class_weights,
                                 const RowWeights& w, const RowWeights& w_val, const ostrel::FitOptions& options) {
    ostrel::check_config_names(engine.config(), false);
    if (is_gathered_rows(X)) {
        // The number of classes is not known at this point because no label matrix has been read,
        // so a default of ones cannot be built. An empty vector stands for None instead.
        const Eigen::VectorXd given = class_weights.is_none() ? Eigen::VectorXd() : to_vector(class_weights, "class_weights");
        return fit_gathered(engine, X, X_val, Y_val, rule, given, w.get(), w_val.get(), options);
    }
    const TrainingRows X_rows(X, "X");
    const pelm::MatrixView X_m = X_rows.view();
    check_constraint_columns(options, X_m.cols());
    const Eigen::MatrixXd Y_m = to_matrix(Y, "y");
    // The default needs one weight per label column, so Y has to be converted first. With an (n,
    // 3) label matrix the weights are 1, 1, 1.
    const Eigen::VectorXd weights = class_weights.is_none() ? Eigen::VectorXd::Ones(Y_m.cols())
                                                            : to_vector(class_weights, "class_weights");
    using ostrel_bindings::with_estimator_exclusive;
    if (X_val.is_none()) {
        with_estimator_exclusive(&engine, [&] { engine.fit(X_m, Y_m, weights, w.get(), options); });
        // Learners are stored per class, so the length of the first class's list is taken as the
        // number of rounds. The empty test comes first because front() on an empty container is
        // undefined; the count is 0 then.
        return all_rounds_kept(engine.class_learners().empty() ? 0 : engine.class_learners().front().size());
    }
    const Eigen::MatrixXd X_v = to_matrix(X_val, "X_val");
    const Eigen::MatrixXd Y_v = to_matrix(Y_val, "y_val");
    return with_estimator_exclusive(
        &engine, [&] { return engine.fit(X_m, Y_m, weights, X_v, Y_v, rule, w.get(), w_val.get(), options); });
}

// A fit that continues `from` (FitOptions::resume) starts from a copy of its
// fitted model; `from` must be an engine estimator of the estimator's class.
void adopt_fitted_model(const py::object& estimator, const py::object& from) {
    // The types must be identical, not merely related: an instance of a Python subclass does not
    // match its base class. Testing `from` for the multiclass class covers both arguments, since
    // at that point their types are known to be the same.
    if (!py::type::of(estimator).is(py::type::of(from)) || py::isinstance<ostrel::OstrelMulticlassClassifier>(from)) {
        throw py::type_error("resume_from must be a fitted " + type_name(estimator) + ", got " + type_name(from));
    }
    const ostrel::OstrelBase& source = engine_base(from, "fit");
    // The lambda has no declared return type, so it returns the fitted model by value and the copy
    // is made inside the shared section. The source keeps its own model, and the copy is complete
    // before restore() is called, even if both arguments are the same object.
    ostrel::FittedModel model =
        ostrel_bindings::with_estimator_shared(&source, [&source] { return source.fitted_model(); });
    // restore() is called on the concrete class. After the checks above only the regressor and the
    // binary classifier are left, so the else branch needs no test. The copy is moved because it
    // is not used again.
    if (py::isinstance<ostrel::OstrelRegressor>(estimator)) {
        estimator.cast<ostrel::OstrelRegressor&>().restore(std::move(model));
    } else {
        estimator.cast<ostrel::OstrelClassifier&>().restore(std::move(model));
    }
}

// The categorical flags of a fit (empty for None): one bool per column.
std::vector<std::uint8_t> categorical_mask(const py::object& flags) {
    std::vector<std::uint8_t> out;
    if (flags.is_none()) return out;
    // Stored as bytes of 1 and 0, so [True, False, True] becomes 1, 0, 1. The position in the
    // sequence is the column index.
    for (const py::handle f : flags) out.push_back(f.cast<bool>() ? 1 : 0);
    return out;
}

// The fit options from their keyword values. Unknown names and a
// min_hessian below 0 (or not finite) raise ValueError naming the option.
ostrel::FitOptions fit_options(const std::string& leaf_rule, double min_hessian, const std::string& multiclass_loss,
                               bool plain, const std::string& split_strategy, const std::string& bin_rule,
                               const std::string& histograms, const std::string& synthetic_targets,
                               std::int32_t noise_every, const std::string& noise_probes) {
    ostrel::FitOptions options;
    // The parse functions turn the keyword strings into engine values, so from here on no other
    // code has to compare option names.
    options.leaf_rule = ostrel::parse_leaf_rule(leaf_rule);
    options.min_hessian = min_hessian;
    options.multiclass_loss = ostrel::parse_multiclass_loss(multiclass_loss);
    options.plain = plain;
    options.split_strategy = ostrel::parse_split_strategy(split_strategy);
    options.bin_rule = ostrel::parse_bin_rule(bin_rule);
    options.histograms = ostrel::parse_histogram_rule(histograms);
    options.synthetic_targets = ostrel::parse_synthetic_targets(synthetic_targets);
    options.noise_every = noise_every;
    options.keep_noise_probes = ostrel::parse_noise_probes(noise_probes);
    // Checks the fields set so far. fit() runs the same check again after it has added the loss,
    // the constraints, missing_values and the categorical flags, because this call cannot see them
    // yet.
    ostrel::check_fit_options(options);
    return options;
}

// One offset column per output from an (n,) or (n, K) array.
ostrel::Columns offset_columns(const py::object& obj, const char* name) {
    const Eigen::MatrixXd m = to_matrix(obj, name);
    // One vector per output: an array of shape (100, 3) gives three columns of 100 offsets, and a
    // plain (100,) array gives one, since to_matrix reads it as a single column.
    ostrel::Columns out(static_cast<std::size_t>(m.cols()));
    for (Eigen::Index k = 0; k < m.cols(); ++k) out[static_cast<std::size_t>(k)] = m.col(k);
    return out;
}

// The per-row offsets of a fit (row_offsets.h), or null without init_score;
// the engine checks their shapes and values against the rows they offset.
std::shared_ptr<const ostrel::RowOffsets> row_offsets(const py::object& init_score, const py::object& init_score_val,
                                                      const py::object& train_init_score) {
    // Offsets for held-out or training-curve rows have no meaning without offsets for the fit
    // itself, so they raise instead of being ignored. With none of the three given the result is
    // null, which fit() reads as a fit without offsets.
    if (init_score.is_none()) {
        if (!init_score_val.is_none() || !train_init_score.is_none()) {
            throw py::value_error("init_score_val and train_init_score offset rows of a fit with init_score: "
                                  "pass init_score with them");
        }
        return nullptr;
    }
    auto offsets = std::make_shared<ostrel::RowOffsets>();
    offsets->train = offset_columns(init_score, "init_score");
    // The held and observed columns stay empty when their argument is None. fit() relies on this:
    // a non-empty held part is how it notices offsets passed without X_val.
    if (!init_score_val.is_none()) offsets->held = offset_columns(init_score_val, "init_score_val");
    if (!train_init_score.is_none()) offsets->observed = offset_columns(train_init_score, "train_init_score");
    return offsets;
}

// The regressor's loss of a fit and its parameters: the `loss` keyword when
// given (a name of find_regression_loss), the configuration's loss name read
// strictly otherwise. The classifiers take no loss keyword.
ostrel::LossOptions loss_options(const py::object& estimator, const py::object& loss, double alpha,
                                 const py::object& huber_delta, double power) {
    ostrel::LossOptions options;
    // The parameters are stored before the loss is looked at, so they also apply when the loss
    // comes from the configuration. huber_delta is written only when given; otherwise the field
    // keeps its default.
    options.alpha = alpha;
    options.power = power;
    if (!huber_delta.is_none()) options.huber_delta = huber_delta.cast<double>();
    const bool regressor = py::isinstance<ostrel::OstrelRegressor>(estimator);
    if (loss.is_none()) {
        // Without the keyword the regressor's configured name is looked up, while a classifier
        // returns with the loss field as it was constructed. That is how a classifier passes
        // through here without an error.
        if (regressor) options.loss = ostrel::find_regression_loss(estimator.cast<ostrel::OstrelRegressor&>().config().loss);
        return options;
    }
    if (!regressor) throw py::value_error("loss applies to CppOstrelRegressor only, got it for " + type_name(estimator));
    const std::string name = loss.cast<std::string>();
    options.loss = ostrel::find_regression_loss(name);
    // The lookup yields an empty result for an unknown name. The message lists the accepted names
    // from the engine, so it follows the engine's own list.
    if (!options.loss) {
        throw py::value_error(std::string("loss must be one of ") + ostrel::regression_loss_names() + ", got '" +
                              name + "'");
    }
    return options;
}

// The estimator kinds fit() accepts; anything else is a TypeError.
void check_engine_estimator(const py::object& estimator) {
    // Has to run first in fit(): the later code tests for the multiclass class and the regressor
    // and treats whatever remains as the binary classifier.
    if (!py::isinstance<ostrel::OstrelMulticlassClassifier>(estimator) &&
        !py::isinstance<ostrel::OstrelRegressor>(estimator) && !py::isinstance<ostrel::OstrelClassifier>(estimator)) {
        throw py::type_error(
            "fit() expects a CppOstrelRegressor, CppOstrelClassifier or CppOstrelMulticlassClassifier, got " +
            type_name(estimator));
    }
}

// Held-out rows, the stopping rule and the weights that only make sense
// with them (or with the multiclass estimator) come as a consistent set.
void check_fit_arguments(const py::object& estimator, bool multiclass, const py::object& X_val,
                         const py::object& y_val, const ostrel::StoppingRule& rule,
                         const py::object& class_weights, const py::object& sample_weight_val) {
    // Comparing the two None tests is true exactly when one argument is missing. Inside the branch
    // one of them is known to be present, so looking at X_val alone tells which name to report.
    if (X_val.is_none() != y_val.is_none()) {
        throw py::value_error(std::string("X_val and y_val must be given together, got only ") +
                              (X_val.is_none() ? "y_val" : "X_val"));
    }
    ostrel::check_stopping_rule(rule);
    // Early stopping watches the held-out rows, so a positive count without them cannot work. A
    // count of 0 means early stopping is off and needs no such rows. The rule itself was checked
    // just before, so the count is a valid one here.
    if (rule.n_iter_no_change > 0 && X_val.is_none()) {
        throw py::value_error("n_iter_no_change = " + std::to_string(rule.n_iter_no_change) +
                              " needs held-out rows: pass X_val and y_val");
    }
    if (!multiclass && !class_weights.is_none()) {
        throw py::value_error("class_weights applies to CppOstrelMulticlassClassifier only; " +
                              type_name(estimator) + " takes pos_class_weight from its configuration");
    }
    // Testing X_val is enough, because the first check has already tied y_val to it.
    if (!sample_weight_val.is_none() && X_val.is_none()) {
        throw py::value_error("sample_weight_val weights held-out rows: pass X_val and y_val with it");
    }
}

// Fit options that name an estimator kind other than the one given (a
// Newton leaf rule without hessians is the engine's to refuse).
void check_options_for_estimator(const ostrel::FitOptions& options, const std::string& multiclass_loss,
                                 const py::object& estimator, bool multiclass) {
    // OneVsRest is also the default, so naming it explicitly for a single-output estimator looks
    // the same as leaving it out and passes. Only a different choice, such as 'softmax', is
    // refused.
    if (!multiclass && options.multiclass_loss != ostrel::MulticlassLoss::OneVsRest) {
        throw py::value_error("multiclass_loss applies to CppOstrelMulticlassClassifier only, got '" +
                              multiclass_loss + "' for " + type_name(estimator));
    }
}

// Works in a fixed order: check the arguments, fill the options, build the Python hooks,
// optionally copy in the model to continue, then run the engine and turn its record into a dict.
// The estimator is changed in place; the dict carries only the loss history and the round counts.
py::dict fit(const py::object& estimator, const py::object& X, const py::object& y, const py::object& X_val,
             const py::object& y_val, int n_iter_no_change, double tol, const py::object& class_weights,
             const py::object& sample_weight, const py::object& sample_weight_val, const std::string& leaf_rule,
             double min_hessian, const std::string& multiclass_loss, bool plain,
             const std::string& split_strategy, const std::string& bin_rule, const std::string& histograms,
             const std::string& synthetic_targets, std::int32_t noise_every, const std::string& noise_probes,
             const py::object& loss, double alpha,
             const py::object& huber_delta, double power, const py::object& monotonic_cst,
             const py::object& interaction_cst, const py::object& on_round, const py::object& train_X,
             const py::object& train_y, const py::object& train_w, const py::object& eval_metric,
             const py::object& train_metric, const py::object& objective, const py::object& resume_from,
             bool missing_values, const py::object& categorical_features, const py::object& init_score,
             const py::object& init_score_val, const py::object& train_init_score) {
    check_engine_estimator(estimator);
    const bool multiclass = py::isinstance<ostrel::OstrelMulticlassClassifier>(estimator);
    const ostrel::StoppingRule rule{n_iter_no_change, tol};
    check_fit_arguments(estimator, multiclass, X_val, y_val, rule, class_weights, sample_weight_val);
    ostrel::FitOptions options = fit_options(leaf_rule, min_hessian, multiclass_loss, plain, split_strategy, bin_rule,
                                               histograms, synthetic_targets, noise_every, noise_probes);
    options.loss = loss_options(estimator, loss, alpha, huber_delta, power);
    options.monotone = monotone_directions(monotonic_cst);
    options.interaction_groups = interaction_groups(interaction_cst);
    options.missing_values = missing_values;
    options.categorical = categorical_mask(categorical_features);
    // Second run of the check, now with every field filled from the keywords above. The objective,
    // the offsets and the hooks are added later and are not covered by it.
    ostrel::check_fit_options(options);
    check_options_for_estimator(options, multiclass_loss, estimator, multiclass);
    // Lengths, signs and finiteness of the weights are the engine's to judge.
    const RowWeights w(sample_weight, "sample_weight");
    // Both weight holders are locals of this function because the fit functions pass on only
    // pointers to their vectors.
    const RowWeights w_val(sample_weight_val, "sample_weight_val");

    // Ctrl-C stops the fit between rounds; the round function and the
    // training curve (fit_hooks.h).
    if (train_X.is_none() != train_y.is_none()) {
        throw py::value_error("train_X and train_y must be given together");
    }
    if (!eval_metric.is_none() && X_val.is_none()) {
        throw py::value_error("eval_metric scores held-out rows: pass X_val and y_val with it");
    }
    if (!objective.is_none() && multiclass) {
        throw py::value_error("objective applies to CppOstrelRegressor and CppOstrelClassifier only");
    }
    // Both arguments say what the boosting minimises, so accepting the two together would leave
    // the choice open.
    if (!objective.is_none() && !loss.is_none()) throw py::value_error("give loss or objective, not both");
    // A ranking objective runs in the engine; any other is a Python function.
    const std::shared_ptr<const ostrel::Objective> ranking = ostrel_bindings::ranking_objective_of(objective);
    // A ranking objective is kept from the hooks by passing None in its place; otherwise the hooks
    // would receive it as if it were a Python function. The hooks object is a local of fit() and
    // stays alive through the engine call and the handler after it.
    const ostrel_bindings::FitHooks hooks(on_round, train_X, train_y, train_w, eval_metric, train_metric,
                                          ranking ? py::none() : objective);
    // Takes the engine's ranking objective when there is one and the hooks' objective otherwise,
    // so the engine sees a single field and need not know where the objective came from.
    options.objective = ranking ? ranking : hooks.objective();
    if (!resume_from.is_none()) {
        // The model has to be in the estimator before the engine starts, since the resume flag
        // tells the fit to continue from what the estimator holds.
        adopt_fitted_model(estimator, resume_from);
        options.resume = true;
    }
    options.offsets = row_offsets(init_score, init_score_val, train_init_score);
    // The null test comes first because offsets is null for a fit without init_score. A non-empty
    // held part then means that init_score_val was passed, which needs held-out rows to apply to.
    if (options.offsets && !options.offsets->held.empty() && X_val.is_none()) {
        throw py::value_error("init_score_val offsets held-out rows: pass X_val and y_val with it");
    }
    // These three connect the engine to the hooks: stopping between rounds, watching each round,
    // and scoring the held-out rows by eval_metric.
    options.interrupt = hooks.interrupt();
    options.observer = hooks.observer();
    options.held_out_metric = hooks.held_out_metric();
    py::dict record;
    try {
        if (multiclass) {
            // The casts give references to the engine objects inside the Python estimator, so the
            // fit changes that object and not a copy.
            record = record_dict(fit_multiclass(estimator.cast<ostrel::OstrelMulticlassClassifier&>(), X, y, X_val,
                                                y_val, rule, class_weights, w, w_val, options));
        } else if (py::isinstance<ostrel::OstrelRegressor>(estimator)) {
            record = record_dict(fit_single_output(estimator.cast<ostrel::OstrelRegressor&>(), X, y, X_val, y_val,
                                                   rule, w, w_val, options));
        } else {
            record = record_dict(fit_single_output(estimator.cast<ostrel::OstrelClassifier&>(), X, y, X_val, y_val,
                                                   rule, w, w_val, options));
        }
    } catch (const ostrel::FitInterrupted&) {
        // The engine leaves an interrupted fit with its own C++ exception. The hooks raise the
        // Python error behind it, so the caller sees KeyboardInterrupt or the error from its own
        // function. Other exceptions are not caught here and pass through pybind11's usual
        // translation.
        hooks.rethrow();
    }
    // The training curve is collected by the observer during the fit, not by the engine's record,
    // so it is read from the options afterwards. The key is absent when no train_X was given.
    if (!train_X.is_none()) record["train_loss"] = py::cast(options.observer->train_loss);
    return record;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The ostrel package's engine extensions: fits with held-out rows, row weights and fit options; model bytes; raw scores; engine threads; data-parallel fit pieces; per-row explanations";
    // Registers the estimator classes this module casts to and from.
    py::module_::import("_ostrel_cpp");

    // training_data is keyword-only, so a call has to spell out that it wants the larger dump.
    m.def("dumps", &dumps, py::arg("estimator"), py::kw_only(), py::arg("training_data") = false,
          "Serialise an estimator (fitted or not) to bytes. Returns bytes. The bytes hold what prediction, "
          "to_z and apply of new rows need; with training_data=True also the geometry model's training rows "
          "and the training rows' scores, so that X_z, partition_ids and train_predictions come back too "
          "(a loaded model without them raises RuntimeError for those).");
    m.def("geometry_state", &geometry_state, py::arg("estimator"),
          "What an engine estimator holds of its geometry state. Returns {'training_data': False only for "
          "a geometry model loaded from bytes saved without its training data, 'n_partitions': the "
          "partition count of its geometry model, 0 without one}.");
    m.def("loads", &loads, py::arg("data"),
          "Rebuild an estimator from the bytes of dumps(). Raises ValueError on data that is not a valid model.");
    m.def("predict_raw", &predict_raw, py::arg("estimator"), py::arg("X"),
          "Raw scores of a binary estimator (log-odds for the classifier). Returns ndarray (n,).");
    // The py::arg entries are matched to the parameters of fit() by position, so a new option has
    // to go to the same place in both lists. Many neighbours share the type py::object, and
    // swapping two of them would compile and silently exchange their meaning. Everything after y
    // is keyword-only. The string defaults go through the same parse functions as the caller's
    // values.
    m.def("fit", &fit, py::arg("estimator"), py::arg("X"), py::arg("y"), py::kw_only(),
          py::arg("X_val") = py::none(), py::arg("y_val") = py::none(), py::arg("n_iter_no_change") = 0,
          py::arg("tol") = 1e-7, py::arg("class_weights") = py::none(), py::arg("sample_weight") = py::none(),
          py::arg("sample_weight_val") = py::none(), py::arg("leaf_rule") = "gradient",
          py::arg("min_hessian") = 1e-3, py::arg("multiclass_loss") = "one_vs_rest", py::arg("plain") = false,
          py::arg("split_strategy") = "random", py::arg("bin_rule") = "quantile",
          py::arg("histograms") = "direct", py::arg("synthetic_targets") = "carried",
          py::arg("noise_every") = 1, py::arg("noise_probes") = "per_refit", py::arg("loss") = py::none(),
          py::arg("alpha") = 0.9, py::arg("huber_delta") = py::none(), py::arg("power") = 1.5,
          py::arg("monotonic_cst") = py::none(), py::arg("interaction_cst") = py::none(),
          py::arg("on_round") = py::none(), py::arg("train_X") = py::none(), py::arg("train_y") = py::none(),
          py::arg("train_w") = py::none(), py::arg("eval_metric") = py::none(),
          py::arg("train_metric") = py::none(), py::arg("objective") = py::none(),
          py::arg("resume_from") = py::none(), py::arg("missing_values") = false,
          py::arg("categorical_features") = py::none(), py::arg("init_score") = py::none(),
          py::arg("init_score_val") = py::none(), py::arg("train_init_score") = py::none(),
          "Fit an engine estimator in place. X: (n, d); y: (n,) targets, 0/1 labels for the binary "
          "classifier, or (n, K) one-hot labels for the multiclass classifier, whose class_weights (K,) "
          "default to ones. With held-out rows X_val (m, d) and y_val (shaped like y), their loss is "
          "recorded before the first round and after every round (the estimator's own loss: the regressor's "
          "loss, logistic loss, softmax cross-entropy); with n_iter_no_change > 0 the fit stops "
          "once that many rounds in a row have not lowered the best loss by more than tol, and keeps the "
          "learners of the best round. sample_weight (n,) weights the training rows: weighted initial score, "
          "trees with weighted gains and leaf values (the geometry resampling carries the weights along; "
          "synthetic rows get the inverse-distance-weighted weights of their neighbours); all ones give "
          "exactly the unweighted fit. sample_weight_val (m,) weights the held-out loss. Weights must be "
          "finite and >= 0 with a positive sum (ValueError otherwise, nothing fitted). "
          "leaf_rule: 'gradient' (leaf values are the weighted mean pseudo-residual of the leaf's rows) or "
          "'newton' (the classifiers only: the trees grow the same way, then each leaf takes "
          "sum(w g) / max(sum(w h), min_hessian) over its rows, h = p (1 - p) at the rows' scores, scaled "
          "like g by the class weights; with the softmax loss times (K - 1) / K; a non-finite value is 0). "
          "min_hessian (float >= 0): a Newton leaf whose hessian sum is below it is divided by min_hessian "
          "instead. multiclass_loss (multiclass classifier only): 'one_vs_rest' (K logistic outputs) or "
          "'softmax' (softmax cross-entropy across the classes; initial logits: centred logs of the class "
          "priors). plain: boost on the training rows themselves, without geometry resampling, whatever "
          "d_geom_threshold says (the multiclass classifier resamples otherwise). split_strategy: 'random' (one "
          "random split point per feature and node, the best of those) or 'best' (the best split over every "
          "feature and bin) for the boosting trees. bin_rule: 'quantile' (edges at evenly spaced order "
          "statistics, tied ones collapsed) or 'distinct' (a column of at most n_bins distinct values gets one "
          "bin per value). histograms: 'direct' (every node's histograms summed from its rows) or 'subtract' (the "
          "smaller child of a split summed from its rows, the larger one its parent's histograms minus the "
          "smaller's, with gains from the sums alone: the same trees up to rounding, about half the work). "
          "synthetic_targets (classifiers, geometry path): 'carried' (a refit's synthetic rows take their "
          "neighbours' interpolated pseudo-residuals plus the probabilities at their own scores, which can "
          "leave [0, 1]) or 'clipped' (those targets clipped into [0, 1], with the softmax loss made a "
          "distribution across the classes, so that Newton steps on them stay bounded). noise_every (int >= 1, "
          "geometry path with auto_noise): the noise modulation is estimated at a block's first resampling and "
          "at every noise_every-th refit after it, the refits between reuse the last estimate (1: every "
          "resampling estimates). noise_probes: 'per_refit' (every estimate draws its probe rows anew and "
          "finds their neighbours) or 'per_block' (the probes of a block's first resampling and their "
          "neighbour lists serve its refits too). "
          "loss (regressor only): 'squared_error', 'absolute_error', 'quantile', 'poisson', "
          "'gamma', 'tweedie' or 'huber' (docs/losses.md); None reads the configuration's loss name (strictly). "
          "alpha in (0, 1): the quantile loss's level, and the Huber loss's quantile of absolute residuals "
          "when huber_delta is None; huber_delta (> 0 or None): the Huber loss's threshold; power in (1, 2): "
          "the Tweedie power. The log-link losses refuse y (and y_val) outside their domain (poisson, "
          "tweedie: >= 0 with some > 0; gamma: > 0) and their raw scores are logs of the means; the quantile, "
          "Huber and log-link losses set their own leaf values, and leaf_rule 'newton' needs a loss with "
          "hessians. monotonic_cst (single-output estimators): None or one of -1, 0, 1 per column of X; "
          "+1 (-1) makes every tree, and so the raw score, non-decreasing (non-increasing) in that column: "
          "splits whose sides' mean pseudo-residuals go against it are refused, and each tree's final leaf "
          "values are bounded. interaction_cst: None or groups (lists) of column indices of X that may "
          "appear together on a path of a boosting tree: a node splits only on columns that share a group "
          "with every column split on above it (a column in no group never splits). The defaults give exactly "
          "the fit without these options; unknown values raise ValueError. on_round: None or a function "
          "called after every round as on_round(rounds, train_loss, validation_loss) (rounds run so far; NaN "
          "for a loss not recorded); a true result ends the fit after that round (learners kept as early "
          "stopping keeps them), an error it raises ends the fit and is raised. train_X (m, d), train_y (shaped "
          "like y) and train_w (m,) or None: training rows whose loss is recorded before the first round and "
          "after every round, without changing the fit. eval_metric: None or a function of the held-out rows' "
          "raw scores (m, K) returning a number, lower is better, recorded (and watched by early stopping) in "
          "place of the held-out loss; train_metric the same for the train_X rows. objective (single-output "
          "estimators): None, a RankingObjective (its loss over query groups, computed in the engine), or the "
          "loss as objective(y, raw_score) -> (gradient, hessian), each row's first "
          "and second derivative with respect to its raw score, unweighted: plain path, leaves by Newton steps "
          "(weighted), scores starting at the best constant; the held-out loss is then NaN (use eval_metric). "
          "resume_from (single-output estimators): a fitted estimator of the same class whose model this fit "
          "continues: its bins, initial score and learners, then rounds learners .. n_rounds - 1 of this "
          "estimator's configuration on top (the learners of the fit of n_rounds in one go, bit for bit); "
          "plain path and no held-out rows only, ValueError otherwise. missing_values: NaN cells of X, X_val "
          "and train_X are missing values: each column with some keeps a bin for them, every split sends them "
          "to the side that gains more (a column without any at fit: to the side of the larger weight), and "
          "prediction follows the same sides; plain path only (ValueError otherwise). categorical_features: None or "
          "one bool per column of X: a flagged column holds level codes 0, 1, 2, ... below 255 (NaN missing; "
          "at prediction any other value is an unseen level) and its splits send a set of levels left, "
          "every other value right; plain path only. "
          "init_score: None or per-row offsets of the raw score, (n,) or (n, K): every row starts at the loss's "
          "best constant given the offsets plus its own offset, and the model keeps the constant only (a "
          "prediction adds its rows' offsets); init_score_val (m,) or (m, K) and train_init_score the same for "
          "the held-out rows and the train_X rows (without them, those rows' offsets are 0). Plain path without "
          "block sampling only; finite values, one per row and output (ValueError otherwise). "
          "Ctrl-C (a signal handler that raises) stops a fit on "
          "the main thread within about 50 ms plus one round, raises KeyboardInterrupt and leaves the "
          "estimator unfitted. Returns "
          "{'validation_loss': list (entry 0: base score alone, then one per round run; empty without "
          "held-out rows), 'best_iteration': learners kept, 'n_iter': rounds run; with train_X also "
          "'train_loss': list, entry 0 and one per round run}.");
    // Published so that Python code can read which model format this build of the module uses.
    m.attr("FORMAT_VERSION") = ostrel::persist::kModelFormatVersion;
    // A function declared inside a block belongs to the enclosing namespace, here the global one,
    // so each register function must be defined at global scope in its own file. No header is
    // needed; a changed name or parameter list shows up as a link error.
    void register_engine_threads(py::module_&); register_engine_threads(m);  // engine_threads_binding.cpp
    void register_distributed(py::module_&); register_distributed(m);  // distributed_binding.cpp
    void register_explain(py::module_&); register_explain(m);  // explain_binding.cpp
    void register_block_fit(py::module_&); register_block_fit(m);  // block_fit_binding.cpp
    void register_rounds(py::module_&); register_rounds(m);  // rounds_binding.cpp
    void register_ranking(py::module_&); register_ranking(m);  // ranking_binding.cpp
}
