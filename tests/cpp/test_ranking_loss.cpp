// The ranking losses (ranking_loss.h) against a naive computation over every
// pair of rows, which swaps the two rows and recomputes NDCG@k; NDCG@k and
// AP@k (ranking_metrics.h) against hand computations; the order of a query's
// rows and the thread count change nothing.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/ranking_loss.h"
#include "ostrel/ranking_metrics.h"
#include "pelm/parallel.h"

namespace {

using Eigen::Index;
using Eigen::VectorXd;
using ostrel::QueryGroups;
using ostrel::RankingKind;
using ostrel::RankingLoss;

// The discount of a row of one query: the mean of 1 / log2(r + 2) (0 from
// r = k on) over the positions its tie covers. Rows of equal score are
// ranked lower label first, so a tie is rows of equal score and label.
double naive_discount(const VectorXd& y, const VectorXd& F, Index i, int k) {
    Index above = 0;
    Index tied = 0;
    for (Index j = 0; j < y.size(); ++j) {
        if (F[j] > F[i] || (F[j] == F[i] && y[j] < y[i])) ++above;
        if (F[j] == F[i] && y[j] == y[i]) ++tied;
    }
    double sum = 0.0;
    for (Index r = above; r < above + tied; ++r) sum += r < k ? 1.0 / std::log2(r + 2.0) : 0.0;
    return sum / static_cast<double>(tied);
}

// The DCG@k of rows whose discounts are given.
double naive_dcg(const VectorXd& y, const std::vector<double>& discount) {
    double dcg = 0.0;
    for (Index i = 0; i < y.size(); ++i) dcg += (std::pow(2.0, y[i]) - 1.0) * discount[static_cast<std::size_t>(i)];
    return dcg;
}

double naive_ideal(const VectorXd& y, int k) {
    std::vector<double> sorted(y.data(), y.data() + y.size());
    std::sort(sorted.rbegin(), sorted.rend());
    double dcg = 0.0;
    for (Index r = 0; r < std::min<Index>(y.size(), k); ++r) dcg += (std::pow(2.0, sorted[r]) - 1.0) / std::log2(r + 2.0);
    return dcg;
}

// One query's derivatives over every pair of rows: |dNDCG| is the change of
// the query's DCG when the two rows trade discounts, over the ideal DCG.
void naive_query(const VectorXd& y, const VectorXd& F, RankingKind kind, int k, VectorXd& g, VectorXd& h) {
    const Index n = y.size();
    g.setZero(n);
    h.setZero(n);
    const bool lambdarank = kind == RankingKind::LambdaRank;
    const double idcg = lambdarank ? naive_ideal(y, k) : 1.0;
    if (n < 2 || idcg == 0.0) return;
    std::vector<double> discount(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) discount[i] = naive_discount(y, F, i, k);
    const double dcg = naive_dcg(y, discount);
    double sum = 0.0;
    for (Index i = 0; i < n; ++i) {
        for (Index j = 0; j < n; ++j) {
            if (!(y[i] > y[j])) continue;
            double weight = 1.0;
            if (lambdarank) {
                std::vector<double> swapped = discount;
                std::swap(swapped[i], swapped[j]);
                weight = std::abs(naive_dcg(y, swapped) - dcg) / idcg;
            }
            const double rho = 1.0 / (1.0 + std::exp(F[i] - F[j]));
            g[i] -= rho * weight;
            g[j] += rho * weight;
            h[i] += rho * (1.0 - rho) * weight;
            h[j] += rho * (1.0 - rho) * weight;
            sum += 2.0 * rho * weight;
        }
    }
    if (lambdarank && sum > 0.0) {
        g *= std::log2(1.0 + sum) / sum;
        h *= std::log2(1.0 + sum) / sum;
    }
}

struct Queries {
    std::vector<std::int64_t> sizes;
    VectorXd y;
    VectorXd F;
};

// Queries of 1 to 14 rows with labels 0..3 and scores drawn from few values
// (ties in labels and in scores); one of one label value, one without a
// relevant row.
Queries small_queries(unsigned seed) {
    std::mt19937_64 rng(seed);
    Queries d;
    std::vector<double> y;
    std::vector<double> F;
    for (int q = 0; q < 12; ++q) {
        const int n = q == 0 ? 1 : 1 + static_cast<int>(rng() % 14);
        d.sizes.push_back(n);
        for (int i = 0; i < n; ++i) {
            y.push_back(q == 1 ? 2.0 : q == 2 ? 0.0 : static_cast<double>(rng() % 4));
            F.push_back(static_cast<double>(rng() % 4) * 0.5 - 0.75);
        }
    }
    d.y = Eigen::Map<VectorXd>(y.data(), static_cast<Index>(y.size()));
    d.F = Eigen::Map<VectorXd>(F.data(), static_cast<Index>(F.size()));
    return d;
}

void expect_naive(const Queries& d, RankingKind kind, int k) {
    const RankingLoss loss(QueryGroups(d.sizes), kind, k);
    VectorXd g;
    VectorXd h;
    loss.derivatives(d.y, d.F, g, h);
    Index at = 0;
    for (std::int64_t n : d.sizes) {
        VectorXd ng;
        VectorXd nh;
        naive_query(d.y.segment(at, n), d.F.segment(at, n), kind, k, ng, nh);
        for (Index i = 0; i < n; ++i) {
            EXPECT_NEAR(g[at + i], ng[i], 1e-12) << "row " << at + i << " (query of " << n << ")";
            EXPECT_NEAR(h[at + i], nh[i], 1e-12) << "row " << at + i << " (query of " << n << ")";
        }
        at += n;
    }
}

TEST(RankingLoss, AgreesWithTheNaivePairwiseComputation) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const Queries d = small_queries(seed);
        for (int k : {1, 3, 10, 100}) expect_naive(d, RankingKind::LambdaRank, k);
        expect_naive(d, RankingKind::Pairwise, 10);
    }
}

TEST(RankingLoss, TrivialQueriesContributeNothingAndGradientsSumToZero) {
    const Queries d = small_queries(4);
    for (RankingKind kind : {RankingKind::LambdaRank, RankingKind::Pairwise}) {
        const RankingLoss loss(QueryGroups(d.sizes), kind, 5);
        VectorXd g;
        VectorXd h;
        loss.derivatives(d.y, d.F, g, h);
        Index at = 0;
        for (std::size_t q = 0; q < d.sizes.size(); ++q) {
            const Index n = d.sizes[q];
            if (q < 2 || (q == 2 && kind == RankingKind::LambdaRank)) {
                EXPECT_EQ(g.segment(at, n).cwiseAbs().sum(), 0.0) << "query " << q;
                EXPECT_EQ(h.segment(at, n).cwiseAbs().sum(), 0.0) << "query " << q;
            }
            EXPECT_NEAR(g.segment(at, n).sum(), 0.0, 1e-12) << "query " << q;
            EXPECT_TRUE((h.segment(at, n).array() >= 0.0).all());
            at += n;
        }
    }
}

TEST(RankingLoss, RowOrderWithinAQueryAndThreadCountChangeNothing) {
    // One large query (several tasks' worth) and many small ones.
    std::mt19937_64 rng(7);
    std::vector<std::int64_t> sizes{6000};
    for (int q = 0; q < 600; ++q) sizes.push_back(2 + static_cast<std::int64_t>(rng() % 20));
    const Index n = std::accumulate(sizes.begin(), sizes.end(), Index{0});
    VectorXd y(n);
    VectorXd F(n);
    for (Index i = 0; i < n; ++i) {
        y[i] = static_cast<double>(rng() % 5);
        F[i] = static_cast<double>(rng() % 50) * 0.1;
    }
    const RankingLoss loss(QueryGroups(sizes), RankingKind::LambdaRank, 10);
    VectorXd g1;
    VectorXd h1;
    pelm::set_num_threads(1);
    loss.derivatives(y, F, g1, h1);
    for (int threads : {2, 4}) {
        pelm::set_num_threads(threads);
        VectorXd g;
        VectorXd h;
        loss.derivatives(y, F, g, h);
        EXPECT_TRUE(g == g1 && h == h1) << threads << " threads";
    }
    pelm::set_num_threads(0);
    // Reverse the rows of every query: each row keeps its derivatives, bit for bit.
    VectorXd yr = y;
    VectorXd Fr = F;
    Index at = 0;
    for (std::int64_t s : sizes) {
        yr.segment(at, s).reverseInPlace();
        Fr.segment(at, s).reverseInPlace();
        at += s;
    }
    VectorXd gr;
    VectorXd hr;
    loss.derivatives(yr, Fr, gr, hr);
    at = 0;
    for (std::int64_t s : sizes) {
        gr.segment(at, s).reverseInPlace();
        hr.segment(at, s).reverseInPlace();
        at += s;
    }
    EXPECT_TRUE(gr == g1 && hr == h1);
}

TEST(RankingLoss, RefusesBadQueriesAndLabels) {
    EXPECT_THROW(QueryGroups({3, 0, 2}), std::invalid_argument);
    EXPECT_THROW(RankingLoss(QueryGroups({2}), RankingKind::LambdaRank, 0), std::invalid_argument);
    EXPECT_THROW(ostrel::parse_ranking_kind("listwise"), std::invalid_argument);
    const RankingLoss loss(QueryGroups({2, 1}), RankingKind::LambdaRank, 10);
    EXPECT_NO_THROW(loss.check_labels((VectorXd(3) << 0, 31, 2).finished(), "y"));
    for (double bad : {-1.0, 0.5, 32.0, std::nan("")}) {
        EXPECT_THROW(loss.check_labels((VectorXd(3) << 0, bad, 2).finished(), "y"), std::invalid_argument) << bad;
    }
    EXPECT_THROW(loss.check_labels(VectorXd::Zero(4), "y"), std::invalid_argument);
    VectorXd g;
    VectorXd h;
    EXPECT_THROW(loss.derivatives(VectorXd::Zero(4), VectorXd::Zero(4), g, h), std::invalid_argument);
}

TEST(RankingMetrics, NdcgAndAveragePrecisionByHand) {
    // Query 0, ranked by score: labels 3, 0, 2, 1 (rows 1, 0, 3, 2).
    // Query 1: tied scores for its two rows of labels 1 and 0.
    // Query 2: no relevant row.
    const QueryGroups queries({4, 3, 2});
    const VectorXd y = (VectorXd(9) << 0, 3, 1, 2, 1, 0, 2, 0, 0).finished();
    const VectorXd F = (VectorXd(9) << 0.9, 2.0, -1.0, 0.5, 0.3, 0.3, 0.1, 1.0, 2.0).finished();
    const double l2 = 1.0 / std::log2(3.0);
    const double l3 = 1.0 / std::log2(4.0);
    const VectorXd ndcg3 = ostrel::query_metric(ostrel::RankingMetric::Ndcg, queries, y, F, 3);
    // DCG@3 = 7 + 0 + 3 / log2(4); ideal 7 + 3 / log2(3) + 1 / log2(4).
    EXPECT_NEAR(ndcg3[0], (7.0 + 3.0 * l3) / (7.0 + 3.0 * l2 + l3), 1e-15);
    // Rows 4, 5 tie at positions 0 and 1 (mean discount (1 + l2) / 2); row 6 (gain 3) at position 2.
    EXPECT_NEAR(ndcg3[1], (1.0 * (1.0 + l2) / 2.0 + 3.0 * l3) / (3.0 + l2), 1e-15);
    EXPECT_EQ(ndcg3[2], 1.0);
    const VectorXd ap = ostrel::query_metric(ostrel::RankingMetric::AveragePrecision, queries, y, F, 3);
    // Query 0: relevant at positions 0 and 2 of the top 3: (1 + 2/3) / min(3, 3).
    EXPECT_NEAR(ap[0], (1.0 + 2.0 / 3.0) / 3.0, 1e-15);
    // Query 1: the tie puts row 4 (relevant) second, row 6 (relevant) third: (1/2 + 2/3) / 2.
    EXPECT_NEAR(ap[1], (0.5 + 2.0 / 3.0) / 2.0, 1e-15);
    EXPECT_EQ(ap[2], 1.0);
}

}  // namespace
