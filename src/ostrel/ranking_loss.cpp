#include "ostrel/ranking_loss.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ranking_order.h"
#include "pelm/parallel.h"

namespace ostrel {

namespace {

// Rows a parallel task covers at least: small queries go together.
constexpr Eigen::Index kTaskRows = 4096;

// Consecutive query ranges of at least kTaskRows rows (the last may hold fewer).
std::vector<Eigen::Index> query_chunks(const QueryGroups& queries) {
    std::vector<Eigen::Index> starts{0};
    Eigen::Index rows = 0;
    for (Eigen::Index q = 0; q < queries.n_queries(); ++q) {
        rows += queries.size(q);
        if (rows >= kTaskRows && q + 1 < queries.n_queries()) {
            starts.push_back(q + 1);
            rows = 0;
        }
    }
    starts.push_back(queries.n_queries());
    return starts;
}

// One query's runs side by side, and their derivative sums.
struct QueryRuns {
    std::vector<double> gain, discount, size, e, g, h;

    void resize(std::size_t n) {
        for (std::vector<double>* v : {&gain, &discount, &size, &e}) v->resize(n);
        g.assign(n, 0.0);
        h.assign(n, 0.0);
    }
};

// A task's buffers, reused from query to query.
struct QueryScratch {
    RankScratch rank;
    QueryRuns runs;
};

// The pairs of run a with every later run: their lambdas and hessians added
// to both runs' sums, times the other run's size. Returns the sum of lambda
// over those pairs of rows. Branch-free: a pair of equal labels has weight 0.
template <bool kLambdaRank>
double pairs_after(std::size_t a, double inverse_idcg, QueryRuns& r) {
    const double ga = r.gain[a], da = r.discount[a], ea = r.e[a], ma = r.size[a];
    double g_a = 0.0, h_a = 0.0, lambdas = 0.0;
    const std::size_t n = r.gain.size();
    for (std::size_t b = a + 1; b < n; ++b) {
        const double dg = ga - r.gain[b];  // > 0: run a holds the better label
        const double weight = kLambdaRank ? std::abs(dg) * std::abs(da - r.discount[b]) * inverse_idcg
                                          : (dg != 0.0 ? 1.0 : 0.0);
        const double rho = (dg > 0.0 ? r.e[b] : ea) / (ea + r.e[b]);
        const double lambda = rho * weight;
        const double curvature = rho * (1.0 - rho) * weight;
        const double toward_a = dg > 0.0 ? lambda : -lambda;
        g_a -= toward_a * r.size[b];
        r.g[b] += toward_a * ma;
        h_a += curvature * r.size[b];
        r.h[b] += curvature * ma;
        lambdas += lambda * r.size[b];
    }
    r.g[a] += g_a;
    r.h[a] += h_a;
    return 2.0 * lambdas * ma;
}

}  // namespace

RankingKind parse_ranking_kind(const std::string& name) {
    if (name == "lambdarank") return RankingKind::LambdaRank;
    if (name == "pairwise") return RankingKind::Pairwise;
    throw std::invalid_argument("ranking loss must be 'lambdarank' or 'pairwise', got '" + name + "'");
}

RankingLoss::RankingLoss(QueryGroups queries, RankingKind kind, int ndcg_at)
    : queries_(std::move(queries)), kind_(kind), ndcg_at_(ndcg_at) {
    if (ndcg_at < 1) throw std::invalid_argument("ndcg_at must be >= 1, got " + std::to_string(ndcg_at));
}

void RankingLoss::check_labels(const Eigen::VectorXd& y, const char* what) const {
    queries_.check_rows(y.size(), what);
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        if (!(y[i] >= 0.0 && y[i] <= kMaxRankingLabel && y[i] == std::floor(y[i]))) {
            throw std::invalid_argument(std::string(what) + " must hold whole relevance labels from 0 to 31, got " +
                                        what + "[" + std::to_string(i) + "] = " + std::to_string(y[i]));
        }
    }
}

void RankingLoss::derivatives(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& gradient,
                              Eigen::VectorXd& hessian) const {
    queries_.check_rows(y.size(), "the fit's rows");
    queries_.check_rows(F.size(), "the fit's scores");
    gradient.setZero(y.size());
    hessian.setZero(y.size());
    const std::vector<Eigen::Index> chunks = query_chunks(queries_);
    pelm::parallel_for(static_cast<std::int64_t>(chunks.size()) - 1, [&](std::int64_t c) {
        QueryScratch scratch;
        for (Eigen::Index q = chunks[static_cast<std::size_t>(c)]; q < chunks[static_cast<std::size_t>(c) + 1]; ++q) {
            query_derivatives(q, y, F, gradient, hessian, &scratch);
        }
    });
}

void RankingLoss::query_derivatives(Eigen::Index q, const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                                    Eigen::VectorXd& gradient, Eigen::VectorXd& hessian, void* buffers) const {
    QueryScratch& scratch = *static_cast<QueryScratch*>(buffers);
    const Eigen::Index first = queries_.begin(q);
    const Eigen::Index n = queries_.size(q);
    if (n < 2) return;
    const bool lambdarank = kind_ == RankingKind::LambdaRank;
    const double idcg = lambdarank ? ideal_dcg(y.data() + first, n, ndcg_at_, scratch.rank) : 1.0;
    if (!(idcg > 0.0)) return;
    ranked_runs(F.data() + first, y.data() + first, n, ndcg_at_, true, scratch.rank);
    const std::vector<TiedRun>& runs = scratch.rank.runs;
    const std::vector<Eigen::Index>& order = scratch.rank.order;
    const std::size_t n_runs = runs.size();
    // Per run its gain, discount, size and exp(score - top score), side by
    // side: a pair's rho = 1 / (1 + exp(s_hi - s_lo)) is then
    // e_lo / (e_lo + e_hi), one division a pair instead of an exp. A score
    // more than 700 below the top counts as 700 below it (exp stays > 0).
    QueryRuns& r = scratch.runs;
    r.resize(n_runs);
    for (std::size_t i = 0; i < n_runs; ++i) {
        r.gain[i] = label_gain(runs[i].label);
        r.discount[i] = runs[i].discount;
        r.size[i] = static_cast<double>(runs[i].size);
        r.e[i] = std::exp(std::max(runs[i].score - runs[0].score, -700.0));
    }
    const double inverse_idcg = 1.0 / idcg;
    double lambda_sum = 0.0;
    for (std::size_t a = 0; a < n_runs; ++a) {
        // Past position k every discount is 0: pairs of two such runs change nothing.
        if (lambdarank && runs[a].start >= ndcg_at_) break;
        lambda_sum += lambdarank ? pairs_after<true>(a, inverse_idcg, r) : pairs_after<false>(a, 1.0, r);
    }
    double scale = 1.0;
    if (lambdarank && lambda_sum > 0.0) scale = std::log2(1.0 + lambda_sum) / lambda_sum;
    for (std::size_t i = 0; i < n_runs; ++i) {
        for (Eigen::Index p = runs[i].start; p < runs[i].start + runs[i].size; ++p) {
            const Eigen::Index row = first + order[static_cast<std::size_t>(p)];
            gradient[row] = scale * r.g[i];
            hessian[row] = scale * r.h[i];
        }
    }
}

std::shared_ptr<const Objective> ranking_objective(std::shared_ptr<const RankingLoss> loss) {
    return std::make_shared<const Objective>(
        [loss = std::move(loss)](const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& gradient,
                                 Eigen::VectorXd& hessian) { loss->derivatives(y, F, gradient, hessian); });
}

}  // namespace ostrel
