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

// A task's buffers, reused from query to query.
struct QueryScratch {
    RankScratch rank;
    std::vector<double> g, h, gain, e;
};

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
    std::vector<double>& g = scratch.g;
    std::vector<double>& h = scratch.h;
    g.assign(n_runs, 0.0);
    h.assign(n_runs, 0.0);
    // Per run its gain and exp(score - top score), in (0, 1]: a pair's
    // rho = 1 / (1 + exp(s_hi - s_lo)) is then e_lo / (e_lo + e_hi), one
    // division a pair instead of an exp.
    std::vector<double>& gain = scratch.gain;
    std::vector<double>& e = scratch.e;
    gain.resize(n_runs);
    e.resize(n_runs);
    for (std::size_t r = 0; r < n_runs; ++r) {
        gain[r] = label_gain(runs[r].label);
        e[r] = std::exp(runs[r].score - runs[0].score);
    }
    const double inverse_idcg = 1.0 / idcg;
    double lambda_sum = 0.0;
    for (std::size_t a = 0; a < n_runs; ++a) {
        // Past position k every discount is 0: pairs of two such runs change nothing.
        if (lambdarank && runs[a].start >= ndcg_at_) break;
        for (std::size_t b = a + 1; b < n_runs; ++b) {
            if (runs[a].label == runs[b].label) continue;
            const std::size_t hi = runs[a].label > runs[b].label ? a : b;
            const std::size_t lo = hi == a ? b : a;
            double weight = 1.0;
            if (lambdarank) {
                weight = std::abs(gain[hi] - gain[lo]) * std::abs(runs[hi].discount - runs[lo].discount) * inverse_idcg;
                if (weight == 0.0) continue;
            }
            const double both = e[lo] + e[hi];
            // Scores more than ~700 below the top underflow: take the exp itself.
            const double rho = both > 0.0 ? e[lo] / both : 1.0 / (1.0 + std::exp(runs[hi].score - runs[lo].score));
            const double lambda = rho * weight;
            const double curvature = rho * (1.0 - rho) * weight;
            const double m_hi = static_cast<double>(runs[hi].size);
            const double m_lo = static_cast<double>(runs[lo].size);
            g[hi] -= lambda * m_lo;
            g[lo] += lambda * m_hi;
            h[hi] += curvature * m_lo;
            h[lo] += curvature * m_hi;
            lambda_sum += 2.0 * lambda * m_hi * m_lo;
        }
    }
    double scale = 1.0;
    if (lambdarank && lambda_sum > 0.0) scale = std::log2(1.0 + lambda_sum) / lambda_sum;
    for (std::size_t r = 0; r < n_runs; ++r) {
        for (Eigen::Index p = runs[r].start; p < runs[r].start + runs[r].size; ++p) {
            const Eigen::Index row = first + order[static_cast<std::size_t>(p)];
            gradient[row] = scale * g[r];
            hessian[row] = scale * h[r];
        }
    }
}

std::shared_ptr<const Objective> ranking_objective(std::shared_ptr<const RankingLoss> loss) {
    return std::make_shared<const Objective>(
        [loss = std::move(loss)](const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& gradient,
                                 Eigen::VectorXd& hessian) { loss->derivatives(y, F, gradient, hessian); });
}

}  // namespace ostrel
