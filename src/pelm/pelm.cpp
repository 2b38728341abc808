/*
 * Fitting whitens the training rows, bins their non-binary columns and grows a tree against a
 * synthetic target; the leaf each row lands in becomes its partition id. The whitened rows X_z,
 * the partition ids and the unblended geometry target stay in the object, so refit can regrow the
 * tree with another label without repeating the whitening or binning. Reduction, expansion and
 * partition statistics work on X_z and the ids, while apply and novelty first whiten the rows they
 * are given. Sample generators depend on the partitions and are prepared either during the fit or,
 * when deferred, by the first expand, under a lock.
 */
#include "pelm/pelm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "pelm/partition_targets.h"
#include "pelm/tree_grower.h"

namespace pelm {

namespace {

// Rows of the training matrix are compared with new rows in blocks of this
// many, so the scratch distances stay small whatever n is.
constexpr Eigen::Index kNoveltyBlock = 256;

std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

}  // namespace

PELM::PELM(PELMConfig cfg) : config(std::move(cfg)) {}

void PELM::require_fitted() const {
    if (!fitted) throw std::runtime_error("PELM not fitted");
}

// Compares with X_z rather than X, because X is empty when the training rows were not kept.
// Callers run require_fitted first, so X_z has its fitted width by then.
void PELM::check_columns(const Eigen::MatrixXd& M, const char* what) const {
    if (M.cols() != X_z.cols()) {
        throw std::invalid_argument(std::string(what) + ": X has " + std::to_string(M.cols()) +
                                    " columns, but the geometry model was fitted on " +
                                    std::to_string(X_z.cols()));
    }
}

namespace {

// Rejects bad input before fit touches any member, so a refused call leaves an earlier fit intact
// and usable. The label's length is checked here but its values are not.
void check_fit_input(const MatrixView& X, const std::optional<Eigen::VectorXd>& y) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (n < 2) throw std::invalid_argument("Need at least 2 samples");
    if (d < 1) throw std::invalid_argument("Need at least 1 feature");
    if (!X.allFinite())
        throw std::invalid_argument("PELM::fit: X " + shape_text(n, d) + " contains NaN or infinite values");
    if (y && y->size() != n)
        throw std::invalid_argument("PELM::fit: y has " + std::to_string(y->size()) + " entries, but X has " +
                                    std::to_string(n) + " rows");
}

// The configured partitioner's geometry target of the whitened rows.
Eigen::VectorXd partition_target(const Eigen::MatrixXd& X_z, Partitioner partitioner) {
    // The first three targets cost one pass over the matrix. The default case forms a product per
    // column pair: 50 columns give 50 * 49 / 2 = 1225 products, and 51 columns switch to the row
    // sum.
    switch (partitioner) {
        case Partitioner::Dorn: return compute_dorn_target(X_z);
        case Partitioner::RowSum: return compute_sum_target(X_z);
        case Partitioner::Pyramid: return compute_pyramid_target(X_z);
        default:
            // Pairwise products cost d^2 / 2 columns: beyond 50 features the
            // row sum stands in for them.
            return X_z.cols() <= 50 ? compute_pairwise_target(X_z) : compute_sum_target(X_z);
    }
}

}  // namespace

// The order of the steps is fixed: binning and the target read X_z, the tree reads the bins and
// the target, and the generators read the partition ids the tree produced.
void PELM::fit(const MatrixView& Xin, const std::optional<Eigen::VectorXd>& y,
               const std::vector<std::string>& /*feature_types*/) {
    check_fit_input(Xin, y);
    // Stays false until the last step, so an exception halfway leaves a model that refuses queries
    // instead of one mixing old and new members.
    fitted = false;
    whiten(Xin);
    bin_columns();
    // Kept without the label mixed in, since refit blends its own label and weight into this same
    // starting point.
    geometry_target = partition_target(X_z, config.partitioner);
    Eigen::VectorXd target = geometry_target;
    if (y && config.y_weight > 0.0f)
        target = blend_target(geometry_target, *y, static_cast<double>(config.y_weight), config.blend_cross_term);
    grow_partitions(target);
    generators_changed();
    fitted = true;
}

void PELM::whiten(const MatrixView& Xin) {
    if (keep_rows) {
        X = Xin;
    } else {
        // Swapping with an empty temporary releases the storage of a former fit's rows. X then has
        // 0 rows, which is how require_rows recognises that they were not kept.
        Eigen::MatrixXd().swap(X);
    }
    whitener.fit(Xin, std::vector<bool>(static_cast<std::size_t>(Xin.cols()), false));
    X_z = whitener.transform(Xin);
    // A finite mean and spread can still leave (x - mean) beyond a double.
    for (Eigen::Index j = 0; j < X_z.cols(); ++j) {
        if (!X_z.col(j).allFinite()) throw_too_large(j);
    }
}

void PELM::bin_columns() {
    // Binary columns (at most two distinct whitened values) go to the tree's
    // binary search; the rest are binned.
    const Eigen::Index d = X_z.cols();
    // A separate binner classifies the columns, so the member binner learns edges from the
    // continuous columns alone and its edge lists line up with continuous_features.
    Binner detector;
    const std::vector<bool> is_binary = detector.fit(X_z, config.n_bins);
    // Both lists are rebuilt from scratch because fit may run again on the same object. Each
    // column lands in exactly one of them, in ascending order.
    continuous_features.clear();
    binary_features.clear();
    for (Eigen::Index j = 0; j < d; ++j) {
        (is_binary[static_cast<std::size_t>(j)] ? binary_features : continuous_features)
            .push_back(static_cast<std::int32_t>(j));
    }
    if (static_cast<Eigen::Index>(continuous_features.size()) == d) {
        // Every column is binned: the whitened rows themselves, not a copy.
        binner.fit(X_z, config.n_bins);
        X_binned = binner.transform(X_z);
    } else if (!continuous_features.empty()) {
        // Column k of the packed matrix, and so of X_binned, is column continuous_features[k] of
        // X_z. With 4 columns of which column 2 is binary, the list is {0, 1, 3} and binned column
        // 2 holds the codes of original column 3.
        Eigen::MatrixXd continuous(X_z.rows(), static_cast<Eigen::Index>(continuous_features.size()));
        for (std::size_t k = 0; k < continuous_features.size(); ++k)
            continuous.col(static_cast<Eigen::Index>(k)) = X_z.col(continuous_features[k]);
        binner.fit(continuous, config.n_bins);
        X_binned = binner.transform(continuous);
    } else {
        // No code columns, but still one row per training row, so the row count agrees with X_z
        // when the tree grows.
        X_binned = BinCodes(X_z.rows(), 0);
    }
}

void PELM::grow_partitions(const Eigen::VectorXd& target) {
    // The tree counts rows by the binner's codes, so its thresholds are the
    // edges that produced them; it keeps a copy (stored with the model). A
    // model without continuous columns has no edges (its binner may hold a
    // former fit's).
    static const std::vector<std::vector<double>> kNoEdges;
    const std::vector<std::vector<double>>& edges = continuous_features.empty() ? kNoEdges : binner.edges;
    // The parameters are derived from config again at each growth, so a refit follows the settings
    // config holds at that moment.
    const TreeGrower grower(tree_params(config, X_z.rows(), X_z.cols()), TreeEdges::Copy);
    GrownTree grown = grower.grow(X_z, X_binned, continuous_features, binary_features, target, edges);
    // Members are replaced only after growth has succeeded; an exception from the grower leaves
    // the previous tree and partition ids paired with each other.
    tree = std::move(grown.tree);
    partition_ids = std::move(grown.leaf_of_row);
}

// Called after partition ids change, since generators fitted to the former partitions no longer
// match them.
void PELM::generators_changed() {
    if (!defer_generators) {
        prepare_generators();
        return;
    }
    std::lock_guard<std::mutex> lock(deferred_.mutex);
    // Drops the outdated generators at once instead of holding them until the next expand. The
    // stale flag is set under the same lock expand takes before it reads it.
    expander = Expander{};
    deferred_.stale = true;
}

// Const because expand, a const query, may have to run it on its first draw. The column list is 0
// to d - 1, so columns the tree treats as binary are included too.
void PELM::prepare_generators() const {
    std::vector<std::int32_t> all_columns(static_cast<std::size_t>(X_z.cols()));
    for (std::size_t j = 0; j < all_columns.size(); ++j) all_columns[j] = static_cast<std::int32_t>(j);
    expander.prepare(X_z, partition_ids, all_columns, {}, config.generation_strategy,
                     config.bandwidth, config.n_threads);
}

// Regrows the partitions for another label on the stored whitened rows and bins. Without a label,
// or with weight 0, the tree follows the geometry target alone.
void PELM::refit(const std::optional<Eigen::VectorXd>& y, double y_weight) {
    if (!fitted) throw std::runtime_error("PELM::refit() called before fit()");
    if (y && y->size() != X_z.rows())
        throw std::invalid_argument("PELM::refit: y has " + std::to_string(y->size()) +
                                    " entries, but the model has " + std::to_string(X_z.rows()) +
                                    " training rows");
    // A negative weight means the configured one; 0 is a real value and switches the label off.
    const double w = y_weight >= 0.0 ? y_weight : static_cast<double>(config.y_weight);
    // Starts from the unblended target, so labels of successive refits replace one another instead
    // of piling up.
    Eigen::VectorXd target = geometry_target;
    if (y && w > 0.0) target = blend_target(target, *y, w, config.blend_cross_term);

    // Copied before growth overwrites the ids. The later comparison checks the sizes first,
    // because Eigen's == needs vectors of equal length. The new tree is kept even when the ids
    // match.
    const Eigen::VectorXi previous = partition_ids;
    grow_partitions(target);
    // Unchanged partitions keep their generators.
    if (previous.size() == partition_ids.size() && previous == partition_ids) return;
    generators_changed();
}

void PELM::require_rows(const char* what) const {
    if (X.rows() != X_z.rows()) {
        throw std::logic_error(std::string("PELM::") + what + ": the training rows were not kept (keep_rows)");
    }
}

void PELM::require_whitened_rows(const char* what) const {
    // A fitted model always has training rows; none means it was loaded from
    // bytes saved without them.
    if (X_z.rows() == 0) {
        throw std::runtime_error(std::string("PELM::") + what +
                                 ": this model was saved without its training data; save it with "
                                 "training_data=True to keep it");
    }
}

// The tree's thresholds lie in whitened space, so raw rows must pass through the fitted whitener
// before they are routed to leaves.
Eigen::VectorXi PELM::apply(const Eigen::MatrixXd& Xin) const {
    require_fitted();
    check_columns(Xin, "apply");
    return tree.apply(whitener.transform(Xin));
}

Eigen::MatrixXd PELM::to_z(const Eigen::MatrixXd& Xin) const {
    require_fitted();
    check_columns(Xin, "to_z");
    return whitener.transform(Xin);
}

// An explicit count wins over a ratio, and with neither half the rows are kept, rounded down. For
// n = 5, a ratio of 0.5 gives 2.5, rounded to 3, while the default gives 2.
std::vector<std::int32_t> PELM::reduce_indices(std::optional<std::int32_t> count,
                                               std::optional<double> ratio,
                                               const std::string& method, bool variance_weighted,
                                               std::optional<std::int32_t> partition_limit) const {
    require_fitted();
    require_whitened_rows("reduce_indices");
    const std::int32_t n = static_cast<std::int32_t>(X_z.rows());
    std::int64_t target;
    if (count) {
        target = *count;
    } else if (ratio) {
        // round() is half away from zero; the clamp below keeps the cast defined.
        double r = std::round(static_cast<double>(n) * *ratio);
        if (!(r >= 1.0)) r = 1.0;  // also catches NaN
        // Capped while still a double, so a huge or infinite ratio never reaches the integer cast.
        if (r > n) r = n;
        target = static_cast<std::int64_t>(r);
    } else {
        target = n / 2;
    }
    const ReductionMethod m = parse_reduction_method(method);
    // Brings a count into [1, n] as well: a request for 0 or fewer rows yields 1, one beyond n
    // yields n.
    target = std::max<std::int64_t>(target, 1);
    target = std::min<std::int64_t>(target, n);
    // The namespace qualifier is needed: a plain reduce would find the member function of that
    // name.
    return pelm::reduce(X_z, partition_ids, static_cast<std::int32_t>(target), m, variance_weighted,
                        partition_limit, config.random_state, config.n_threads);
}

Eigen::MatrixXd PELM::reduce(std::optional<std::int32_t> count, std::optional<double> ratio,
                             const std::string& method, bool variance_weighted,
                             std::optional<std::int32_t> partition_limit) const {
    // Rows are chosen in whitened space, but the values returned are copied from X, in the
    // original units and in the order of the indices.
    const std::vector<std::int32_t> idx =
        reduce_indices(count, ratio, method, variance_weighted, partition_limit);
    require_rows("reduce");
    Eigen::MatrixXd out(static_cast<Eigen::Index>(idx.size()), X.cols());
    for (std::size_t r = 0; r < idx.size(); ++r) out.row(static_cast<Eigen::Index>(r)) = X.row(idx[r]);
    return out;
}

Eigen::MatrixXd PELM::expand(std::int32_t n_synthetic, bool variance_weighted,
                             std::optional<float> /*bandwidth*/, const std::string& /*strategy*/,
                             bool /*flag*/, std::optional<std::int32_t> /*seed*/) const {
    require_fitted();
    require_whitened_rows("expand");
    {
        // Concurrent const calls may arrive here together: one prepares the generators while the
        // others wait. The flag is cleared only after preparation succeeds, so a failed attempt is
        // repeated by the next call.
        std::lock_guard<std::mutex> lock(deferred_.mutex);
        if (deferred_.stale) {
            prepare_generators();
            deferred_.stale = false;
        }
    }
    // Splits the requested number of rows over the partitions; a negative request counts as 0.
    const Eigen::VectorXi budgets =
        compute_budgets(partition_ids, std::max<std::int32_t>(n_synthetic, 0), 0, variance_weighted,
                        X_z, false);
    // Samples are drawn in whitened space with the configured random state, then mapped back to
    // the original units.
    return whitener.inverse_transform(expander.generate(budgets, config.random_state));
}

Eigen::MatrixXd PELM::augment(std::int32_t n_synthetic, bool variance_weighted,
                              std::optional<std::int32_t> seed) const {
    require_fitted();
    // Checked before expand, so missing training rows are reported before any sample is drawn.
    require_rows("augment");
    const Eigen::MatrixXd E = expand(n_synthetic, variance_weighted, std::nullopt, "auto", false, seed);
    Eigen::MatrixXd out(X.rows() + E.rows(), X.cols());
    // Training rows come first in their own order: 100 of them plus 20 synthetic rows put the
    // synthetic ones at rows 100 to 119.
    out.topRows(X.rows()) = X;
    out.bottomRows(E.rows()) = E;
    return out;
}

// Euclidean distance in whitened space from each given row to its nearest training row.
// Differences of 3 and 4 in two columns sum to 25 and give 5.
Eigen::VectorXd PELM::compute_novelty(const Eigen::MatrixXd& Xin) const {
    require_fitted();
    check_columns(Xin, "compute_novelty");
    require_whitened_rows("compute_novelty");
    const Eigen::MatrixXd Z = whitener.transform(Xin);
    const Eigen::Index n_train = X_z.rows();
    const Eigen::Index d = X_z.cols();
    // Holds squared distances until the end. Infinity lets the first training row replace it, and
    // a NaN sum never passes the s < b test, so such a row keeps infinity.
    Eigen::VectorXd best = Eigen::VectorXd::Constant(Z.rows(), std::numeric_limits<double>::infinity());
    // Differences are summed directly (not through the norm expansion) so a
    // training row's distance to itself is exactly 0.
    for (Eigen::Index start = 0; start < n_train; start += kNoveltyBlock) {
        // The last block may be short: 600 training rows are visited as 0-255, 256-511 and
        // 512-599.
        const Eigen::Index stop = std::min(start + kNoveltyBlock, n_train);
        for (Eigen::Index i = 0; i < Z.rows(); ++i) {
            double b = best(i);
            for (Eigen::Index t = start; t < stop; ++t) {
                double s = 0.0;
                for (Eigen::Index j = 0; j < d; ++j) {
                    const double diff = Z(i, j) - X_z(t, j);
                    s += diff * diff;
                }
                if (s < b) b = s;
            }
            best(i) = b;
        }
    }
    // The square root keeps the order of the distances, so taking it once per row after the search
    // is enough.
    return best.array().sqrt();
}

std::vector<std::int32_t> PELM::unique_partitions() const {
    std::vector<std::int32_t> ids(partition_ids.data(), partition_ids.data() + partition_ids.size());
    // std::unique drops only neighbouring duplicates, so the ids must be sorted first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<PartitionInfo> PELM::get_partitions() const {
    require_fitted();
    require_whitened_rows("get_partitions");
    if (partition_ids.size() == 0) return {};
    // Entries are indexed by partition id, so gaps still get one: ids {0, 2, 2} give three
    // entries, with entry 1 left at size 0.
    const std::int32_t P = partition_ids.maxCoeff() + 1;
    const double d = static_cast<double>(X_z.cols());
    std::vector<PartitionInfo> info(static_cast<std::size_t>(P));
    std::vector<double> sum_norm(info.size(), 0.0), sum_sq_norm(info.size(), 0.0);
    for (std::int32_t p = 0; p < P; ++p) info[static_cast<std::size_t>(p)].id = p;
    for (Eigen::Index i = 0; i < X_z.rows(); ++i) {
        const std::size_t p = static_cast<std::size_t>(partition_ids(i));
        double abs_sum = 0.0, sq = 0.0;
        for (Eigen::Index j = 0; j < X_z.cols(); ++j) {
            abs_sum += std::abs(X_z(i, j));
            sq += X_z(i, j) * X_z(i, j);
        }
        info[p].size += 1;
        // A running sum for now: each row adds its own mean over the columns, and the second loop
        // divides by the partition's row count.
        info[p].mean_abs_z += abs_sum / d;
        sum_sq_norm[p] += sq;
        sum_norm[p] += std::sqrt(sq);
    }
    for (std::size_t p = 0; p < info.size(); ++p) {
        // An id without rows would divide by zero below.
        if (info[p].size == 0) continue;
        const double m = static_cast<double>(info[p].size);
        info[p].mean_abs_z /= m;
        const double mean_norm = sum_norm[p] / m;
        // Mean of squares minus square of the mean, over the row norms. Norms 3 and 5 give 34 / 2
        // - 4 * 4 = 1.
        info[p].norm_variance = sum_sq_norm[p] / m - mean_norm * mean_norm;
    }
    return info;
}

// Depends on the shape of the matrix alone, not its values. The pair is (max_leaves,
// min_samples_leaf), the order tree_params unpacks.
std::pair<std::int32_t, std::int32_t> PELM::recommend_params(const Eigen::MatrixXd& Xin) {
    return auto_tune_tree_params(static_cast<std::int32_t>(Xin.rows()),
                                           static_cast<std::int32_t>(Xin.cols()), true);
}

TreeParams PELM::tree_params(const PELMConfig& config, Eigen::Index n, Eigen::Index d) {
    TreeParams p;
    p.max_depth = config.max_depth;
    p.max_leaves = config.max_leaves;
    p.min_samples_leaf = config.min_samples_leaf;
    p.n_bins = config.n_bins;
    p.split_strategy = config.split_strategy;
    p.random_state = config.random_state;
    // Tuning overrides only the leaf count and the minimum leaf size; depth, bins, split strategy
    // and random state stay as configured.
    if (config.auto_tune) {
        // Beyond INT32_MAX rows the build refuses anyway.
        constexpr Eigen::Index kMax = std::numeric_limits<std::int32_t>::max();
        const auto tuned = auto_tune_tree_params(static_cast<std::int32_t>(std::min(n, kMax)),
                                                           static_cast<std::int32_t>(std::min(d, kMax)), true);
        p.max_leaves = tuned.first;
        p.min_samples_leaf = tuned.second;
    }
    return p;
}

ReductionMethod PELM::parse_reduction_method(const std::string& name) {
    // Qualified with the namespace because the member of the same name hides the free function,
    // and an unqualified call would recurse forever. The next method does the same.
    return pelm::parse_reduction_method(name);
}

GenerationStrategy PELM::parse_generation_strategy(const std::string& name) {
    return pelm::parse_generation_strategy(name);
}

}  // namespace pelm
