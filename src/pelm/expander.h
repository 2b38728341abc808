#pragma once
// One fitted sample generator per partition, and reproducible drawing from
// them. prepare fits the partitions (in parallel on the engine's threads when
// asked for more than one thread); generate draws every partition's rows from
// that partition's own generator, partitions in parallel on the engine's
// threads.

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelm/generation_strategy.h"
#include "pelm/partition_kde_params.h"

namespace pelm {

class Expander {
public:
    Expander() = default;
    // A copy holds the same fitted generators and draws exactly the same
    // rows (the workers are the engine's, never the expander's own).
    Expander(const Expander&) = default;
    Expander& operator=(const Expander&) = default;
    Expander(Expander&&) = default;
    Expander& operator=(Expander&&) = default;
    ~Expander() = default;

    // Fits one record per partition number 0 ... (largest id). The bandwidth
    // name is accepted and not consulted: every generator derives its
    // bandwidth from scott_factor and the data. A partition without rows gets
    // an empty record (n_samples 0) holding its partition number.
    void prepare(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
                 const std::vector<std::int32_t>& continuous, const std::vector<std::int32_t>& binary,
                 GenerationStrategy strategy, const std::string& bandwidth, std::int32_t n_threads);

    // The record of one partition from its continuous points (n x c) and
    // binary values (n x b, same rows). Auto is resolved here.
    PartitionKDEParams fit_partition(const Eigen::MatrixXd& points, const Eigen::MatrixXd& binary_values,
                                     std::int32_t partition, GenerationStrategy strategy) const;

    // MultivariateKDE once a partition has at least max(2c, 15) points.
    static GenerationStrategy auto_select_strategy(std::int32_t n, std::int32_t c);

    // sum(budgets) rows x n_features columns: partition p's budget[p] rows in
    // partition order, drawn from a generator seeded seed + p * 6364136223846793005
    // (seed sign-extended). Partitions without points give zero rows; budgets
    // may be shorter than params (missing entries count as 0).
    Eigen::MatrixXd generate(const Eigen::VectorXi& budgets, std::int32_t seed) const;

    std::vector<PartitionKDEParams> params;
    std::vector<std::int32_t> continuous_features;
    std::vector<std::int32_t> binary_features;
    std::int32_t n_features = 0;
    std::int32_t n_continuous = 0;
    bool fitted = false;
};

}  // namespace pelm
