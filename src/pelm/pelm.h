#pragma once
// The partition geometry model: whitens the features, grows a partition tree
// on a synthetic geometry target (optionally blended with a label), fits one
// sample generator per partition, and then maps rows to partitions and
// whitened coordinates, reduces its training rows and draws synthetic rows.

#include <Eigen/Dense>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelm/bin_codes.h"
#include "pelm/binner.h"
#include "pelm/expander.h"
#include "pelm/generation_strategy.h"
#include "pelm/partition_tree.h"
#include "pelm/pelm_config.h"
#include "pelm/matrix_view.h"
#include "pelm/reduction.h"
#include "pelm/whitener.h"

namespace pelm {

// Summary of one partition of the training rows.
struct PartitionInfo {
    std::int32_t id = 0;
    std::int32_t size = 0;
    double mean_abs_z = 0.0;     // mean over rows of (sum |z|) / d
    double norm_variance = 0.0;  // mean squared row norm minus squared mean row norm
};

class PELM {
public:
    explicit PELM(PELMConfig config);

    // A copy shares nothing with the original: every fitted piece, the
    // partition generators included, is copied, so the copy answers every
    // query (expand and augment too) exactly like the original, and refitting
    // one leaves the other as it was. Its expander starts its own worker
    // threads when it next prepares generators.
    PELM(const PELM&) = default;
    PELM& operator=(const PELM&) = default;
    PELM(PELM&&) = default;
    PELM& operator=(PELM&&) = default;
    ~PELM() = default;

    // Errors: "Need at least 2 samples", "Need at least 1 feature". Feature-type
    // names are accepted and ignored: every column is whitened and generated as
    // continuous.
    void fit(const MatrixView& X, const std::optional<Eigen::VectorXd>& y = std::nullopt,
             const std::vector<std::string>& feature_types = {});

    // Re-partitions the same rows against a new label without re-whitening.
    // A negative (or NaN) y_weight selects the configured one.
    void refit(const std::optional<Eigen::VectorXd>& y, double y_weight);

    Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
    Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;

    // Training-row indices kept by the named reduction: `count` rows, else
    // round(n * ratio), else n / 2; clamped to 1 .. n.
    std::vector<std::int32_t> reduce_indices(std::optional<std::int32_t> count,
                                             std::optional<double> ratio,
                                             const std::string& method, bool variance_weighted,
                                             std::optional<std::int32_t> partition_limit =
                                                 std::nullopt) const;
    Eigen::MatrixXd reduce(std::optional<std::int32_t> count, std::optional<double> ratio,
                           const std::string& method, bool variance_weighted,
                           std::optional<std::int32_t> partition_limit = std::nullopt) const;

    // Synthetic rows in raw units. Bandwidth, strategy name, flag and seed are
    // accepted for interface compatibility; the generators were fixed by fit and
    // always draw with the configured random_state.
    Eigen::MatrixXd expand(std::int32_t n_synthetic, bool variance_weighted,
                           std::optional<float> bandwidth = std::nullopt,
                           const std::string& strategy = "auto", bool flag = false,
                           std::optional<std::int32_t> seed = std::nullopt) const;
    // The raw training rows followed by expand's rows.
    Eigen::MatrixXd augment(std::int32_t n_synthetic, bool variance_weighted,
                            std::optional<std::int32_t> seed = std::nullopt) const;

    // Distance in whitened space from each row to its nearest training row.
    Eigen::VectorXd compute_novelty(const Eigen::MatrixXd& X) const;

    std::vector<std::int32_t> unique_partitions() const;
    std::vector<PartitionInfo> get_partitions() const;

    static std::pair<std::int32_t, std::int32_t> recommend_params(const Eigen::MatrixXd& X);

    // The partition tree's parameters for n training rows of d features:
    // the configured ones, or with auto_tune the leaf cap and leaf minimum
    // tuned to the data size.
    static TreeParams tree_params(const PELMConfig& config, Eigen::Index n, Eigen::Index d);
    static ReductionMethod parse_reduction_method(const std::string& name);
    static GenerationStrategy parse_generation_strategy(const std::string& name);

    PELMConfig config;
    Whitener whitener;
    Binner binner;
    PartitionTree tree;
    // Mutable: with defer_generators, a const expand() prepares it on demand.
    mutable Expander expander;
    Eigen::MatrixXd X_z;
    Eigen::MatrixXd X;
    Eigen::VectorXi partition_ids;
    bool fitted = false;
    BinCodes X_binned;
    std::vector<std::int32_t> continuous_features;
    std::vector<std::int32_t> binary_features;
    Eigen::VectorXd geometry_target;

    // Set before fit(): the generators are then prepared at the first expand()
    // after a fit or a change of partitions instead of at every fit and refit.
    // They come out the same (they depend only on the whitened rows and their
    // partitions); an owner that rarely expands saves their work and their
    // copy of every training row. Not part of the stored model.
    bool defer_generators = false;
    // Set false before fit(): the raw training rows are not copied into X
    // (reduce and augment, the only queries that read them, then refuse);
    // an owner that holds the rows anyway puts them into X before the model
    // is used or stored. Not part of the stored model.
    bool keep_rows = true;

private:
    // Copyable; a copy gets a lock of its own.
    struct DeferredGenerators {
        DeferredGenerators() = default;
        DeferredGenerators(const DeferredGenerators& other) : stale(other.stale) {}
        DeferredGenerators& operator=(const DeferredGenerators& other) {
            stale = other.stale;
            return *this;
        }
        std::mutex mutex;
        bool stale = false;  // the expander does not match the current partitions
    };

    void require_fitted() const;
    // Throws std::logic_error unless X holds the training rows (keep_rows).
    void require_rows(const char* what) const;
    // Throws std::runtime_error when the whitened training rows are absent (a
    // model loaded from bytes saved without its training data).
    void require_whitened_rows(const char* what) const;
    void check_columns(const Eigen::MatrixXd& M, const char* what) const;
    // Prepares the generators now, or (deferred) marks them stale and releases them.
    void generators_changed();
    void prepare_generators() const;
    // The steps of fit: the rows whitened (and kept), the columns split into
    // binary and binned continuous ones, the partition tree grown on a target.
    void whiten(const MatrixView& X);
    void bin_columns();
    void grow_partitions(const Eigen::VectorXd& target);
    mutable DeferredGenerators deferred_;
};

}  // namespace pelm
