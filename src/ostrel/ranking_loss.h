#pragma once
// The ranking losses: rows are compared only within their query
// (query_groups.h), each pair of rows of different labels pulling the
// better-labelled row's score up and the other's down.
//
// For a pair (i, j) of one query with label_i > label_j and scores s_i, s_j,
// rho = 1 / (1 + exp(s_i - s_j)) is the pair's logistic loss slope and
//
//   lambdarank: lambda = rho |dNDCG@k|,  hessian rho (1 - rho) |dNDCG@k|
//   pairwise:   lambda = rho,            hessian rho (1 - rho)
//
// with |dNDCG@k| = |gain_i - gain_j| |D_i - D_j| / IDCG@k the change of the
// query's NDCG@k were the two rows swapped (ranking_order.h: gains 2^l - 1,
// discounts cut at k, tied rows sharing their mean discount; rows of equal
// score are ranked worst label first). Row i's gradient takes -lambda,
// row j's +lambda; both hessians take the pair's hessian. Lambdarank scales
// a query's lambdas and hessians by log2(1 + S) / S, S the sum of 2 lambda
// over its pairs, so that a query with many misordered pairs does not
// outweigh the others. A query of one row or of one label value has no pair
// and contributes nothing (its gradients and hessians are 0); so does a
// query without a relevant row under lambdarank (IDCG@k = 0).
//
// Lambdarank visits only the pairs with a row ranked above k (the others
// change nothing of NDCG@k): O(k n_q) pairs of runs a query. rho is
// computed from exp(score - the query's top score) per run, a score more
// than 700 below the top counting as 700 below (far beyond any fitted gap). Both losses
// work on runs of rows tied in score and label, which share their
// derivatives, so results do not depend on the order of a query's rows.
// Queries are computed in parallel, each writing its own rows: the results
// do not depend on the thread count.

#include <memory>
#include <string>

#include <Eigen/Core>

#include "ostrel/custom_loss.h"
#include "ostrel/query_groups.h"

namespace ostrel {

enum class RankingKind { LambdaRank, Pairwise };

// "lambdarank" / "pairwise"; std::invalid_argument naming the choices otherwise.
RankingKind parse_ranking_kind(const std::string& name);

// The highest label the gains take (2^31 - 1 stays exact).
inline constexpr double kMaxRankingLabel = 31.0;

class RankingLoss {
public:
    // ndcg_at >= 1 (std::invalid_argument otherwise); read by lambdarank only.
    RankingLoss(QueryGroups queries, RankingKind kind, int ndcg_at);

    const QueryGroups& queries() const { return queries_; }
    RankingKind kind() const { return kind_; }
    int ndcg_at() const { return ndcg_at_; }

    // Throws std::invalid_argument naming `what` and the first bad entry
    // unless y has a label for every row of the queries, each a whole
    // number in [0, kMaxRankingLabel].
    void check_labels(const Eigen::VectorXd& y, const char* what) const;

    // The derivative of the loss with respect to each row's score (the
    // negated sum of its lambdas) and the hessians, at labels y and scores F.
    void derivatives(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& gradient,
                     Eigen::VectorXd& hessian) const;

private:
    // One query's rows; `buffers` is the calling task's scratch (ranking_loss.cpp).
    void query_derivatives(Eigen::Index q, const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                           Eigen::VectorXd& gradient, Eigen::VectorXd& hessian, void* buffers) const;

    QueryGroups queries_;
    RankingKind kind_;
    int ndcg_at_;
};

// The loss as a fit's objective (custom_loss.h): the fit boosts it with
// Newton leaves on the plain path. Throws std::invalid_argument when a fit
// hands it rows other than the queries' (a block of rows, resampled rows).
std::shared_ptr<const Objective> ranking_objective(std::shared_ptr<const RankingLoss> loss);

}  // namespace ostrel
