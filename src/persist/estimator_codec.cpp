#include "persist/estimator_codec.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "pelm/pelm.h"
#include "persist/geometry_codec.h"

namespace ostrel::persist {

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Bits of a learner's sharing byte.
constexpr std::uint8_t kSharesFeatures = 1;  // features == owner's feature_indices
constexpr std::uint8_t kSharesEdges = 2;     // tree edges == owner's bin_edges over feature_indices
// Sources of the estimator's copies of the model's rows and partition ids.
constexpr std::uint8_t kStoredHere = 0;
constexpr std::uint8_t kSameAsModel = 1;
// Source of the estimator's edges (format 2 on): the binner's.
constexpr std::uint8_t kSameAsBinner = 1;

// Bitwise equality: -0.0 and 0.0 differ, so a reference reproduces the exact
// copy.
bool same_bits(const double* a, const double* b, std::size_t n) {
    return n == 0 || a == b || std::memcmp(a, b, n * sizeof(double)) == 0;
}

bool same_lists(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j) {
        if (a[j].size() != b[j].size() || !same_bits(a[j].data(), b[j].data(), a[j].size())) return false;
    }
    return true;
}

bool same_matrix(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           same_bits(a.data(), b.data(), static_cast<std::size_t>(a.size()));
}

bool same_ids(const Eigen::VectorXi& a, const Eigen::VectorXi& b) {
    return a.size() == b.size() && (a.data() == b.data() || a == b);
}

std::string num(long long v) { return std::to_string(v); }

}  // namespace

// ---------------------------------------------------------------- configuration

void write_config(ByteWriter& w, const OstrelConfig& c) {
    w.i32(c.n_rounds);
    w.f64(c.learning_rate);
    w.i32(c.max_depth);
    w.i32(c.min_samples_leaf);
    w.f64(c.reduce_ratio);
    w.f64(c.expand_ratio);
    w.f64(c.y_weight);
    w.boolean(c.adaptive_y_weight);
    w.i32(c.refit_interval);
    w.boolean(c.auto_noise);
    w.boolean(c.noise_guard);
    w.f64(c.refit_noise_floor);
    w.boolean(c.auto_expand);
    w.i32(c.min_train_samples);
    w.f64(c.bandwidth);
    w.boolean(c.selective_target);
    w.i32(c.selective_k_pairs);
    w.i32(c.d_geom_threshold);
    w.f64(c.residual_correct_lambda);
    w.boolean(c.blend_cross_term);
    w.boolean(c.syn_partition_correct);
    w.f64(c.y_geom_coupling);
    w.i32(c.pelm_min_samples_leaf);
    w.i32(c.pelm_n_partitions);
    w.i32(c.n_bins);
    w.string(c.partitioner);
    w.string(c.reduce_method);
    w.string(c.generation_strategy);
    w.boolean(c.adaptive_reduce_ratio);
    w.i32(c.sample_block_n);
    w.boolean(c.leave_last_block_out);
    w.string(c.loss);
    w.f64(c.convergence_tol);
    w.f64(c.pos_class_weight);
    w.i32(c.random_state);
    w.boolean(c.variance_weighted);
}

// The record is never validated as a whole: any value a caller could set is
// read back as it was, only booleans and text lengths are checked.
OstrelConfig read_config(ByteReader& r) {
    OstrelConfig c;
    c.n_rounds = r.i32("config n_rounds");
    c.learning_rate = r.f64("config learning_rate");
    c.max_depth = r.i32("config max_depth");
    c.min_samples_leaf = r.i32("config min_samples_leaf");
    c.reduce_ratio = r.f64("config reduce_ratio");
    c.expand_ratio = r.f64("config expand_ratio");
    c.y_weight = r.f64("config y_weight");
    c.adaptive_y_weight = r.boolean("config adaptive_y_weight");
    c.refit_interval = r.i32("config refit_interval");
    c.auto_noise = r.boolean("config auto_noise");
    c.noise_guard = r.boolean("config noise_guard");
    c.refit_noise_floor = r.f64("config refit_noise_floor");
    c.auto_expand = r.boolean("config auto_expand");
    c.min_train_samples = r.i32("config min_train_samples");
    c.bandwidth = r.f64("config bandwidth");
    c.selective_target = r.boolean("config selective_target");
    c.selective_k_pairs = r.i32("config selective_k_pairs");
    c.d_geom_threshold = r.i32("config d_geom_threshold");
    c.residual_correct_lambda = r.f64("config residual_correct_lambda");
    c.blend_cross_term = r.boolean("config blend_cross_term");
    c.syn_partition_correct = r.boolean("config syn_partition_correct");
    c.y_geom_coupling = r.f64("config y_geom_coupling");
    c.pelm_min_samples_leaf = r.i32("config pelm_min_samples_leaf");
    c.pelm_n_partitions = r.i32("config pelm_n_partitions");
    c.n_bins = r.i32("config n_bins");
    c.partitioner = r.string("config partitioner", kMaxTextLength);
    c.reduce_method = r.string("config reduce_method", kMaxTextLength);
    c.generation_strategy = r.string("config generation_strategy", kMaxTextLength);
    c.adaptive_reduce_ratio = r.boolean("config adaptive_reduce_ratio");
    c.sample_block_n = r.i32("config sample_block_n");
    c.leave_last_block_out = r.boolean("config leave_last_block_out");
    c.loss = r.string("config loss", kMaxTextLength);
    c.convergence_tol = r.f64("config convergence_tol");
    c.pos_class_weight = r.f64("config pos_class_weight");
    c.random_state = r.i32("config random_state");
    c.variance_weighted = r.boolean("config variance_weighted");
    return c;
}

// ---------------------------------------------------------------- learners

void write_learners(ByteWriter& w, const std::vector<WeakLearner>& learners, const FittedModel& owner) {
    const std::vector<std::int32_t>& features = owner.feature_indices;
    w.u32(static_cast<std::uint32_t>(learners.size()));
    for (const WeakLearner& learner : learners) {
        const pelm::PartitionTree& tree = learner.tree;
        std::uint8_t shares = 0;
        if (learner.features == features) shares |= kSharesFeatures;
        // A fit's trees hold no edges of their own: they bin by the owner's.
        const pelm::TreeBinning& binning = tree.binning();
        if (binning.features == features &&
            (binning.edges.empty() || same_lists(binning.edges, owner.bin_edges()))) {
            shares |= kSharesEdges;
        }
        w.u8(shares);
        w.f64(learner.learning_rate);
        if (!(shares & kSharesFeatures)) w.i32_list(learner.features);
        write_tree(w, tree, !(shares & kSharesEdges));
    }
}

std::vector<WeakLearner> read_learners(ByteReader& r, const FittedModel& owner, std::uint32_t version) {
    const std::int32_t d = static_cast<std::int32_t>(owner.feature_indices.size());
    const std::size_t n_edge_lists = owner.bin_edges().size();
    // A learner takes at least its sharing byte (1), rate (8), the fixed tree
    // fields (26), one node (30) and one importance (8).
    const std::size_t n = r.count("learners", 73, kNoLimit);
    std::vector<WeakLearner> learners(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = r.offset();
        WeakLearner& learner = learners[k];
        const std::uint8_t shares = r.u8("learner sharing flags");
        if (shares & ~(kSharesFeatures | kSharesEdges)) {
            r.fail_at(at, "learner " + num(static_cast<long long>(k)) + " has unknown sharing flags " + num(shares));
        }
        learner.learning_rate = r.f64("learner learning rate");
        if (shares & kSharesFeatures) {
            learner.features = owner.feature_indices;
        } else {
            learner.features = r.i32_list("learner features", kNoLimit);
        }
        const std::size_t tree_at = r.offset();
        // A tree that shares the estimator's edges bins by its features.
        learner.tree = read_tree(r, shares & kSharesEdges ? &owner.feature_indices : nullptr, version);
        // Prediction walks every tree on rows of d columns.
        if (learner.tree.n_features() != d) {
            r.fail_at(tree_at, "tree of learner " + num(static_cast<long long>(k)) + " has " +
                                   num(learner.tree.n_features()) + " features, the estimator " + num(d));
        }
        if (shares & kSharesEdges) {
            // A reference costs one byte; copying more than one edge list per
            // feature would let a small blob allocate without bound.
            if (n_edge_lists != static_cast<std::size_t>(d)) {
                r.fail_at(at, "learner " + num(static_cast<long long>(k)) + " refers to " +
                                  num(static_cast<long long>(n_edge_lists)) + " edge lists for " + num(d) +
                                  " features");
            }
        }
    }
    return learners;
}

// ---------------------------------------------------------------- estimator state

namespace {

// The fit's diagnostics after the flags: counts, noise modulations, traces.
void write_diagnostics(ByteWriter& w, const FittedModel& m) {
    w.i32(m.convergence_round);
    w.f64(m.last_noise_modulation);
    w.f64(m.init_noise_modulation);
    w.i32(m.n_train);
    w.i32(m.n_init_reduced);
    w.f64_list(m.rho_trace);
    w.f64_list(m.yw_eff_trace);
    w.f64_list(m.convergence_history);
}

// The estimator's edges: the binner's (one byte), or a list of their own.
void write_estimator_edges(ByteWriter& w, const FittedModel& m) {
    if (!m.own_bin_edges || same_lists(*m.own_bin_edges, m.binner.edges)) {
        w.u8(kSameAsBinner);
    } else {
        w.u8(kStoredHere);
        w.f64_lists(*m.own_bin_edges);
    }
}

// The estimator's copies of the model's rows and ids (references when they
// equal the model's) and the training rows' scores.
void write_training_data(ByteWriter& w, const FittedModel& m) {
    const Eigen::MatrixXd& X_z = m.X_z();
    const Eigen::VectorXi& partition_ids = m.partition_ids();
    if (m.model && same_matrix(X_z, m.model->X_z)) {
        w.u8(kSameAsModel);
    } else {
        w.u8(kStoredHere);
        w.f64_matrix(X_z);
    }
    if (m.model && same_ids(partition_ids, m.model->partition_ids)) {
        w.u8(kSameAsModel);
    } else {
        w.u8(kStoredHere);
        w.i32_list(partition_ids);
    }
    w.f64_list(m.train_predictions);
}

}  // namespace

bool write_base_state(ByteWriter& w, const OstrelBase& e, bool training_data) {
    const FittedModel& m = e.fitted_model();
    // Without a geometry model there are no training rows to leave out; a
    // model loaded without them has none to write.
    const bool stored = !m.model || (training_data && !m.training_rows_left_out());
    w.boolean(m.fitted);
    w.boolean(stored);
    write_diagnostics(w, m);
    w.f64(m.base_prediction);
    write_binner(w, m.binner);
    w.i32_list(m.feature_indices);
    write_estimator_edges(w, m);
    write_learners(w, m.learners, m);
    w.boolean(m.model != nullptr);
    if (m.model) write_pelm(w, *m.model, stored);
    if (stored) write_training_data(w, m);
    return stored;
}

namespace {

// The fit's diagnostics after the flags: counts, noise modulations, traces.
void read_diagnostics(ByteReader& r, FittedModel& m) {
    m.convergence_round = r.i32("convergence round");
    m.last_noise_modulation = r.f64("last noise modulation");
    m.init_noise_modulation = r.f64("initial noise modulation");
    m.n_train = r.i32("training row count");
    m.n_init_reduced = r.i32("initial reduced row count");
    m.rho_trace = r.f64_list("rho trace", kNoLimit);
    m.yw_eff_trace = r.f64_list("effective y_weight trace", kNoLimit);
    m.convergence_history = r.f64_list("convergence history", kNoLimit);
}

// Feature indices, which must number the columns 0, 1, 2, ...
void read_feature_indices(ByteReader& r, FittedModel& m) {
    const std::size_t features_at = r.offset();
    m.feature_indices = r.i32_list("feature indices", kNoLimit);
    for (std::size_t j = 0; j < m.feature_indices.size(); ++j) {
        if (m.feature_indices[j] != static_cast<std::int32_t>(j)) {
            r.fail_at(features_at, "feature index " + num(static_cast<long long>(j)) + " is " +
                                       num(m.feature_indices[j]) + ", expected 0, 1, 2, ...");
        }
    }
}

// The estimator's edges, held once: a copy of their own only when they differ
// from the binner's. Version 1 always stores a list; later versions a source
// byte first.
void read_estimator_edges(ByteReader& r, FittedModel& m, std::uint32_t version) {
    if (version >= 2) {
        const std::size_t at = r.offset();
        const std::uint8_t source = r.u8("estimator edges source");
        if (source == kSameAsBinner) return;
        if (source != kStoredHere) r.fail_at(at, "estimator edges source " + num(source) + " is unknown");
    }
    FittedModel::EdgeLists edges = read_edge_lists(r, "estimator edges", version >= kMissingValuesVersion);
    if (!same_lists(edges, m.binner.edges)) m.own_bin_edges = std::move(edges);
}

// One of the geometry model's pieces (X_z, partition ids): the model's own
// (kSameAsModel, which needs a model) or stored here; a stored copy is kept
// only when it differs from the model's.
template <typename Value, typename ReadFn, typename SameFn>
void read_geometry_piece(ByteReader& r, const FittedModel& m, const char* source_name, const std::string& what,
                         std::optional<Value>& own, const Value* model_value, ReadFn read, SameFn same) {
    const std::size_t at = r.offset();
    const std::uint8_t source = r.u8(source_name);
    if (source == kStoredHere) {
        Value stored = read();
        if (!m.model || !same(stored, *model_value)) own = std::move(stored);
    } else if (source != kSameAsModel || !m.model) {
        r.fail_at(at, what + " source " + num(source) + (m.model ? " is unknown" : " names a missing model"));
    }
}

void read_training_data(ByteReader& r, FittedModel& m) {
    const pelm::PELM* model = m.model.get();
    read_geometry_piece<Eigen::MatrixXd>(
        r, m, "X_z source", "X_z", m.own_X_z, model ? &model->X_z : nullptr,
        [&r] { return r.f64_matrix("X_z"); }, same_matrix);
    read_geometry_piece<Eigen::VectorXi>(
        r, m, "partition ids source", "partition ids", m.own_partition_ids, model ? &model->partition_ids : nullptr,
        [&r] { return r.i32_vector("partition ids", kNoLimit); }, same_ids);
    m.train_predictions = r.f64_vector("training predictions", kNoLimit);
}

// The geometry model (its rows when `stored`), then the training data when
// `stored`; only a geometry model's rows can be left out.
void read_geometry_state(ByteReader& r, FittedModel& m, std::uint32_t version, bool stored) {
    const std::size_t at = r.offset();
    if (r.boolean("geometry model flag")) m.model = read_pelm(r, version, stored);
    if (!stored && !m.model) r.fail_at(at, "training data left out of a model without geometry state");
    if (stored) read_training_data(r, m);
}

}  // namespace

bool read_base_state(ByteReader& r, OstrelBase& e, std::uint32_t version) {
    FittedModel m;
    m.fitted = r.boolean("fitted flag");
    const bool stored = version == 1 || r.boolean("training data flag");
    read_diagnostics(r, m);
    m.base_prediction = r.f64("base prediction");
    m.binner = read_binner(r, version);
    read_feature_indices(r, m);
    read_estimator_edges(r, m, version);
    m.learners = read_learners(r, m, version);
    read_geometry_state(r, m, version, stored);
    e.restore(std::move(m));
    return stored;
}

// ---------------------------------------------------------------- multiclass

void write_multiclass_state(ByteWriter& w, const OstrelMulticlassClassifier& e, bool training_data) {
    const MulticlassModel& c = e.multiclass_model();
    w.i32(c.n_classes);
    w.f64_list(c.class_weights);
    w.f64_list(c.class_base_predictions);
    w.u32(static_cast<std::uint32_t>(c.class_learners.size()));
    for (const std::vector<WeakLearner>& list : c.class_learners) write_learners(w, list, e.fitted_model());
    if (training_data) w.f64_matrix(c.train_predictions_multi);
}

// The lists need not agree in length with the class count: a fit that stops
// early on bad input leaves them as they were, and prediction reads only the
// classes present in both the initial logits and the learner lists.
void read_multiclass_state(ByteReader& r, OstrelMulticlassClassifier& e, std::uint32_t version, bool training_data) {
    MulticlassModel c;
    const std::size_t at = r.offset();
    c.n_classes = r.i32("class count");
    if (c.n_classes < 0) r.fail_at(at, "class count " + num(c.n_classes) + " is negative");
    c.class_weights = r.f64_vector("class weights", kNoLimit);
    c.class_base_predictions = r.f64_vector("class base predictions", kNoLimit);
    // Every class list takes at least its 4-byte count.
    const std::size_t n_lists = r.count("class learner lists", 4, kNoLimit);
    c.class_learners.assign(n_lists, {});
    for (std::size_t k = 0; k < n_lists; ++k) c.class_learners[k] = read_learners(r, e.fitted_model(), version);
    if (training_data) c.train_predictions_multi = r.f64_matrix("multiclass training predictions");
    e.restore_classes(std::move(c));
}

}  // namespace ostrel::persist
