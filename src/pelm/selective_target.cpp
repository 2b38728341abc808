#include "pelm/selective_target.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelm/column_products.h"
#include "pelm/partition_targets.h"
#include "pelm/stats.h"

namespace pelm {

namespace {

struct PairScore {
    Eigen::Index i;
    Eigen::Index j;
    double score;
};

}  // namespace

Eigen::VectorXd compute_selective_target(const Eigen::MatrixXd& Z, const Eigen::VectorXd& y,
                                         std::int32_t k_pairs) {
    const Eigen::Index n = Z.rows();
    const Eigen::Index d = Z.cols();
    if (y.size() != n)
        throw std::invalid_argument("compute_selective_target: Z has " + std::to_string(n) +
                                    " rows, y has " + std::to_string(y.size()) + " entries");

    // Twice the pair count. Held in 64 bits: it agrees with 32-bit arithmetic
    // wherever that does not overflow.
    const std::int64_t p2 = static_cast<std::int64_t>(d) * (static_cast<std::int64_t>(d) - 1);
    if (n < 3 || p2 < 2) return zscore(y);

    std::int64_t k = k_pairs;
    if (k < 1) k = p2 > 47 ? (p2 >> 3) : 5;
    if (p2 / 2 <= k) return compute_pairwise_target(Z);

    const Eigen::VectorXd zy = zscore(y);
    const double denom = static_cast<double>(n - 1);
    std::vector<PairScore> records;
    records.reserve(static_cast<std::size_t>(p2 / 2));
    Eigen::VectorXd prod(n);
    for (Eigen::Index i = 0; i < d; ++i) {
        for (Eigen::Index j = i + 1; j < d; ++j) {
            column_product_into(Z, i, j, prod);
            const MeanSpread ms = population_mean_spread(prod);
            double dot = 0.0;
            for (Eigen::Index r = 0; r < n; ++r) dot += zy(r) * ((prod(r) - ms.mean) / ms.spread);
            const double c = dot / denom;
            // Divisor n - 1 on vectors standardised with divisor n lets |c|
            // exceed 1 slightly; every such pair scores exactly 1.
            const double score = (c > -1.0 && c < 1.0) ? std::abs(c) : 1.0;
            records.push_back({i, j, score});
        }
    }

    // Which of several equal scores survive the cut is decided by this partial
    // sort over the records in build order.
    const auto kept = records.begin() + static_cast<std::ptrdiff_t>(k);
    std::partial_sort(records.begin(), kept, records.end(),
                      [](const PairScore& a, const PairScore& b) { return a.score > b.score; });

    Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
    for (auto it = records.begin(); it != kept; ++it) {
        column_product_into(Z, it->i, it->j, prod);
        add_zscored(prod, acc);
    }
    return zscore(acc);
}

}  // namespace pelm
