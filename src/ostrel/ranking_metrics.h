#pragma once
// Per-query ranking metrics of scores F against graded labels y, cut at k:
//
//   NDCG@k = DCG@k / IDCG@k, DCG@k = sum over the top k positions of
//            (2^label - 1) / log2(position + 2), positions from 0 by score
//            descending. Rows of equal score share the mean discount of
//            their positions (the expected DCG over the orders of the tie).
//            1 for a query without a relevant row (IDCG@k = 0: every order
//            is ideal).
//   AP@k   = sum over the positions r < k holding a relevant row (label > 0)
//            of precision@(r + 1), divided by min(k, R), R the query's
//            relevant rows. Rows of equal score are ranked relevant last
//            (the worst order of the tie). 1 for a query with R = 0.
//
// Neither depends on the order of a query's rows. Queries are computed in
// parallel, each writing its own entry.

#include <Eigen/Core>

#include "ostrel/query_groups.h"

namespace ostrel {

enum class RankingMetric { Ndcg, AveragePrecision };

// One value per query; y and F must have a row for every query row
// (std::invalid_argument otherwise), k >= 1.
Eigen::VectorXd query_metric(RankingMetric metric, const QueryGroups& queries, const Eigen::VectorXd& y,
                             const Eigen::VectorXd& F, int k);

}  // namespace ostrel
