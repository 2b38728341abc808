/*
 * Scores each query on its own rows and returns one value per query, not averaged. query_metric
 * checks row counts and the cut first, then spreads the queries over parallel tasks. Each task
 * reuses one RankScratch, whose order and runs are valid only until the next query is ranked. A
 * query without a relevant label scores 1 under both metrics.
 */
#include "ostrel/ranking_metrics.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ranking_order.h"
#include "pelm/parallel.h"

namespace ostrel {

namespace {

double query_ndcg(const double* y, const double* F, Eigen::Index n, int k, RankScratch& scratch) {
    const double idcg = ideal_dcg(y, n, k, scratch);
    if (!(idcg > 0.0)) return 1.0;
    ranked_runs(F, y, n, k, false, scratch);
    const std::vector<TiedRun>& runs = scratch.runs;
    const std::vector<Eigen::Index>& order = scratch.order;
    double dcg = 0.0;
    for (const TiedRun& run : runs) {
        // A run that starts before k is summed whole even if it reaches past k: its shared
        // discount is a mean in which the positions past k count 0.
        if (run.start >= k) break;
        for (Eigen::Index p = run.start; p < run.start + run.size; ++p) {
            dcg += label_gain(y[order[static_cast<std::size_t>(p)]]) * run.discount;
        }
    }
    return dcg / idcg;
}

double query_average_precision(const double* y, const double* F, Eigen::Index n, int k, RankScratch& scratch) {
    Eigen::Index relevant = 0;
    for (Eigen::Index i = 0; i < n; ++i) relevant += y[i] > 0.0 ? 1 : 0;
    if (relevant == 0) return 1.0;
    // Ties ranked worst label first: relevant rows after the others of their score.
    ranked_runs(F, y, n, k, true, scratch);
    const std::vector<Eigen::Index>& order = scratch.order;
    double sum = 0.0;
    Eigen::Index hits = 0;
    for (Eigen::Index r = 0; r < std::min<Eigen::Index>(n, k); ++r) {
        if (y[order[static_cast<std::size_t>(r)]] > 0.0) {
            ++hits;
            sum += static_cast<double>(hits) / static_cast<double>(r + 1);
        }
    }
    // The divisor is the most hits the top k can hold, so a perfect ranking gives 1. Ranked labels
    // 1, 0, 1 give (1/1 + 2/3) / 2 = 0.83 at k = 3 and 1 / 2 at k = 2.
    return sum / static_cast<double>(std::min<Eigen::Index>(relevant, k));
}

}  // namespace

Eigen::VectorXd query_metric(RankingMetric metric, const QueryGroups& queries, const Eigen::VectorXd& y,
                             const Eigen::VectorXd& F, int k) {
    queries.check_rows(y.size(), "the labels");
    queries.check_rows(F.size(), "the scores");
    if (k < 1) throw std::invalid_argument("the metric's cut k must be >= 1, got " + std::to_string(k));
    Eigen::VectorXd out(queries.n_queries());
    pelm::parallel_ranges(queries.n_queries(), 64, [&](std::int64_t begin, std::int64_t end) {
        RankScratch scratch;
        for (Eigen::Index q = begin; q < end; ++q) {
            const Eigen::Index at = queries.begin(q);
            out[q] = metric == RankingMetric::Ndcg
                         ? query_ndcg(y.data() + at, F.data() + at, queries.size(q), k, scratch)
                         : query_average_precision(y.data() + at, F.data() + at, queries.size(q), k, scratch);
        }
    });
    return out;
}

}  // namespace ostrel
