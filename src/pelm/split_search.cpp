#include "pelm/split_search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <limits>

#include "pelm/gradient_histogram.h"
#include "pelm/lcg64.h"

namespace pelm {

namespace {

// Candidate bins of a feature with edge list e: candidate i sends left every
// code <= i, for i = 0 .. v - 3 (the last bin cannot be a left side). A
// two-valued column {a, b} with a < b codes its values 0 and 1 and offers the
// one candidate bin 0; a constant column (a == b) offers nothing.
inline std::size_t candidate_bins(const std::vector<double>& e) {
    const std::size_t v = e.size();
    if (v == 2) return e[0] < e[1] ? 1 : 0;
    return v < 3 ? 0 : std::min<std::size_t>(v - 2, kHistSlots - 1);
}

// The value that routes exactly the rows of candidate i to the left: a row
// goes left when threshold >= x. Codes of interior edges open their bin (x
// equal to edge i + 1 codes i + 1), so the threshold is the largest double
// below edge i + 1. A two-valued column codes by its midpoint, computed as
// the binner computes it.
inline double candidate_threshold(const std::vector<double>& e, std::size_t i) {
    if (e.size() == 2) return (e[0] + e[1]) * 0.5;
    return std::nextafter(e[i + 1], -std::numeric_limits<double>::infinity());
}

// A two-valued candidate must see both values in the node: edges {a, b}
// also describe a continuous column whose range collapsed, and such a column
// codes every row 0, which no midpoint routing reproduces.
inline bool two_valued_split_ok(const std::vector<double>& e, std::int64_t L, std::int64_t N) {
    return e.size() != 2 || (L > 0 && L < N);
}

// One row's totals, as the histogram kernels add them to a slot.
inline void add_to_slot(WeightedHistBin& b, double v, double w) {
    b.sum += w * v;
    b.sq += w * (v * v);
    b.weight += w;
    ++b.count;
    b.positive += w > 0.0 ? 1 : 0;
}

// Running totals of the left side of a candidate, and of a whole node. The
// unweighted form counts rows; the weighted one sums weights and counts the
// rows of positive weight, which decide whether a side is empty.
struct Totals {
    double sum = 0.0;
    double sq = 0.0;
    std::int64_t count = 0;
    void add(const HistBin& b) {
        sum += b.sum;
        sq += b.sq;
        count += static_cast<std::int64_t>(b.count);
    }
};

struct WeightedTotals {
    double sum = 0.0;
    double sq = 0.0;
    double weight = 0.0;
    std::int64_t count = 0;
    std::int64_t positive = 0;
    void add(const WeightedHistBin& b) {
        sum += b.sum;
        sq += b.sq;
        weight += b.weight;
        count += b.count;
        positive += b.positive;
    }
};

// The same running totals from bins without sums of squares.
struct GradTotals {
    double sum = 0.0;
    std::int64_t count = 0;
    void add(const GradBin& b) {
        sum += b.sum;
        count += static_cast<std::int64_t>(b.count);
    }
};

struct WeightedGradTotals {
    double sum = 0.0;
    double weight = 0.0;
    std::int64_t count = 0;
    std::int64_t positive = 0;
    void add(const WeightedGradBin& b) {
        sum += b.sum;
        weight += b.weight;
        count += b.count;
        positive += b.positive;
    }
};

// Whether the two sides of a candidate order their mean targets against
// `direction`: +1 asks the left side (the lower values) for a mean no larger
// than the right side's, -1 for one no smaller. A side without rows (of
// positive weight) orders nothing.
inline bool has_both_sides(const Totals& node, const Totals& left) {
    return left.count > 0 && left.count < node.count;
}

inline bool has_both_sides(const WeightedTotals& node, const WeightedTotals& left) {
    return left.positive > 0 && left.positive < node.positive;
}

inline bool has_both_sides(const GradTotals& node, const GradTotals& left) {
    return left.count > 0 && left.count < node.count;
}

inline bool has_both_sides(const WeightedGradTotals& node, const WeightedGradTotals& left) {
    return left.positive > 0 && left.positive < node.positive;
}

inline double weight_of(const Totals& t) { return static_cast<double>(t.count); }
inline double weight_of(const WeightedTotals& t) { return t.weight; }
inline double weight_of(const GradTotals& t) { return static_cast<double>(t.count); }
inline double weight_of(const WeightedGradTotals& t) { return t.weight; }

template <typename Total>
bool against_direction(const Total& node, const Total& left, std::int8_t direction) {
    if (direction == 0 || !has_both_sides(node, left)) return false;
    const double left_mean = left.sum / weight_of(left);
    const double right_mean = (node.sum - left.sum) / (weight_of(node) - weight_of(left));
    return direction > 0 ? left_mean > right_mean : left_mean < right_mean;
}

// The direction of feature column f (0 without constraints).
inline std::int8_t direction_of(const std::int8_t* directions, std::int32_t f) {
    return directions == nullptr ? 0 : directions[f];
}

// Whether the feature at position k of the searched list may split at all.
inline bool allowed_at(const SplitLimits& limits, std::size_t k) {
    return limits.allowed == nullptr || limits.allowed[k] != 0;
}

inline double gain_of(const Totals& node, const Totals& left) {
    return split_gain(node.sum, node.sq, node.count, left.sum, left.sq, left.count);
}

inline double gain_of(const WeightedTotals& node, const WeightedTotals& left) {
    return weighted_split_gain(node.sum, node.sq, node.weight, node.positive, left.sum, left.sq,
                               left.weight, left.positive);
}

inline double gain_of(const GradTotals& node, const GradTotals& left) {
    if (!has_both_sides(node, left)) return 0.0;
    return split_gain_of_sums(node.sum, weight_of(node), left.sum, weight_of(left));
}

inline double gain_of(const WeightedGradTotals& node, const WeightedGradTotals& left) {
    if (!has_both_sides(node, left)) return 0.0;
    return split_gain_of_sums(node.sum, node.weight, left.sum, left.weight);
}

// Slots a feature's rows can reach: one per bin (at least the candidates').
inline std::size_t used_slots(const std::vector<double>& e) {
    return std::min<std::size_t>(std::max<std::size_t>(e.size(), 2) - 1, kHistSlots);
}

// The choice among the candidates of filled histograms (see
// pick_continuous_split), for unit rows (Bin = HistBin) or weighted rows,
// over the features [k_begin, k_end) (the random strategy's draws follow
// from the first feature on, so it takes all of them).
template <typename Bin, typename Total>
SplitCandidate pick(const Bin* h, const Bin& total, std::size_t rows, const std::vector<std::int32_t>& features,
                    const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                    SplitStrategy strategy, std::uint64_t seed, const SplitLimits& limits,
                    std::size_t k_begin = 0, std::size_t k_end = SIZE_MAX) {
    SplitCandidate best;
    const std::size_t c = std::min(features.size(), k_end);
    Total node;
    node.add(total);
    const std::int64_t N = static_cast<std::int64_t>(rows);
    const std::int64_t msl = min_samples_leaf;

    Lcg64 rng(seed | 1ULL);
    std::array<std::int32_t, kHistSlots> valid{};
    std::array<Total, kHistSlots> cum{};

    for (std::size_t k = k_begin; k < c; ++k) {
        const std::size_t n_cand = candidate_bins(edges[k]);
        if (n_cand == 0) continue;
        if (!allowed_at(limits, k)) continue;
        const Bin* block = h + k * kHistStride;
        const std::int8_t direction = direction_of(limits.directions, features[k]);

        Total left;
        std::size_t n_valid = 0;
        for (std::size_t i = 0; i < n_cand; ++i) {
            left.add(block[i]);
            const std::int64_t L = left.count;
            if (L < msl || N - L < msl || !two_valued_split_ok(edges[k], L, N)) continue;
            if (against_direction(node, left, direction)) continue;
            if (strategy == BestSplit) {
                const double gain = gain_of(node, left);
                if (gain > best.gain) {
                    best.found = true;
                    best.feature = features[k];
                    best.bin = static_cast<std::int32_t>(i);
                    best.gain = gain;
                    best.threshold = candidate_threshold(edges[k], i);
                }
            } else {
                valid[n_valid] = static_cast<std::int32_t>(i);
                cum[n_valid] = left;
                ++n_valid;
            }
        }
        if (strategy != BestSplit && n_valid > 0) {
            const std::size_t pick = static_cast<std::size_t>(rng.next() % n_valid);
            const double gain = gain_of(node, cum[pick]);
            if (gain > best.gain) {
                const std::size_t i = static_cast<std::size_t>(valid[pick]);
                best.found = true;
                best.feature = features[k];
                best.bin = valid[pick];
                best.gain = gain;
                best.threshold = candidate_threshold(edges[k], i);
            }
        }
    }
    return best;
}

inline void accumulate(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end,
                       HistBin* hist, HistBin* total) {
    accumulate_histograms(node, codes, k_begin, k_end, hist, total);
}
inline void accumulate(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end,
                       WeightedHistBin* hist, WeightedHistBin* total) {
    accumulate_histograms(node, codes, k_begin, k_end, hist, total);
}
inline void accumulate(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end,
                       GradBin* hist, GradBin* total) {
    accumulate_gradient_histograms(node, codes, k_begin, k_end, hist, total);
}
inline void accumulate(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end,
                       WeightedGradBin* hist, WeightedGradBin* total) {
    accumulate_gradient_histograms(node, codes, k_begin, k_end, hist, total);
}

template <typename Bin>
void fill(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
          std::size_t k_begin, std::size_t k_end, Bin* hist, Bin* total) {
    // Each feature's bin slots start from zero (its candidates read a prefix
    // of them); a slot past the bins, reached only by a code the edges do not
    // describe, is never read.
    for (std::size_t k = k_begin; k < k_end; ++k) {
        std::fill_n(hist + k * kHistStride, used_slots(edges[k]), Bin{});
    }
    if (total != nullptr) *total = Bin{};
    accumulate(node, codes, k_begin, k_end, hist, total);
}

// One node's search on the calling thread: its histograms, then the pick.
// (The tree grower searches its nodes in batches on the engine's threads,
// batch_split_search.h, with the same fill and pick.)
template <typename Bin, typename Total>
SplitCandidate search(const NodeRows& node_rows, const BinCodes& codes,
                      const std::vector<std::int32_t>& features,
                      const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                      SplitStrategy strategy, std::uint64_t seed, std::vector<Bin>& hist,
                      const SplitLimits& limits) {
    const std::size_t c = features.size();
    if (c == 0) return SplitCandidate{};
    if (hist.size() < c * kHistStride) hist.resize(c * kHistStride);
    Bin total{};
    fill(node_rows, codes, edges, 0, c, hist.data(), &total);
    return pick<Bin, Total>(hist.data(), total, node_rows.count, features, edges, min_samples_leaf, strategy, seed,
                            limits);
}

}  // namespace

double split_gain(double S, double Q, std::int64_t N, double SL, double QL, std::int64_t L) {
    if (L <= 0 || L >= N) return 0.0;
    const double n = static_cast<double>(N);
    const double l = static_cast<double>(L);
    const double r = static_cast<double>(N - L);
    const double SR = S - SL;
    return (Q - S * S / n) - (QL - SL * SL / l) - ((Q - QL) - SR * SR / r);
}

double weighted_split_gain(double S, double Q, double W, std::int64_t P, double SL, double QL, double WL,
                           std::int64_t PL) {
    if (PL <= 0 || PL >= P) return 0.0;
    const double WR = W - WL;
    const double SR = S - SL;
    return (Q - S * S / W) - (QL - SL * SL / WL) - ((Q - QL) - SR * SR / WR);
}

double split_gain_of_sums(double S, double W, double SL, double WL) {
    const double SR = S - SL;
    return SL * SL / WL + SR * SR / (W - WL) - S * S / W;
}

SplitCandidate continuous_split_search(const NodeRows& node, const BinCodes& codes,
                                       const std::vector<std::int32_t>& features,
                                       const std::vector<std::vector<double>>& edges,
                                       std::int32_t min_samples_leaf, SplitStrategy strategy,
                                       std::uint64_t seed, SplitScratch& scratch,
                                       const SplitLimits& limits) {
    if (node.w == nullptr) {
        return search<HistBin, Totals>(node, codes, features, edges, min_samples_leaf, strategy, seed, scratch.hist,
                                       limits);
    }
    return search<WeightedHistBin, WeightedTotals>(node, codes, features, edges, min_samples_leaf, strategy,
                                                   seed, scratch.weighted_hist, limits);
}

void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, HistBin* hist, HistBin* total) {
    fill(node, codes, edges, k_begin, k_end, hist, total);
}

void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, WeightedHistBin* hist, WeightedHistBin* total) {
    fill(node, codes, edges, k_begin, k_end, hist, total);
}

SplitCandidate pick_continuous_split(const HistBin* hist, const HistBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed, const SplitLimits& limits) {
    return pick<HistBin, Totals>(hist, total, rows, features, edges, min_samples_leaf, strategy, seed, limits);
}

SplitCandidate pick_continuous_split(const WeightedHistBin* hist, const WeightedHistBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed, const SplitLimits& limits) {
    return pick<WeightedHistBin, WeightedTotals>(hist, total, rows, features, edges, min_samples_leaf, strategy,
                                                 seed, limits);
}

void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, GradBin* hist, GradBin* total) {
    fill(node, codes, edges, k_begin, k_end, hist, total);
}

void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, WeightedGradBin* hist, WeightedGradBin* total) {
    fill(node, codes, edges, k_begin, k_end, hist, total);
}

SplitCandidate pick_continuous_split(const GradBin* hist, const GradBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed, const SplitLimits& limits) {
    return pick<GradBin, GradTotals>(hist, total, rows, features, edges, min_samples_leaf, strategy, seed, limits);
}

SplitCandidate pick_continuous_split(const WeightedGradBin* hist, const WeightedGradBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed, const SplitLimits& limits) {
    return pick<WeightedGradBin, WeightedGradTotals>(hist, total, rows, features, edges, min_samples_leaf, strategy,
                                                     seed, limits);
}

SplitCandidate pick_best_split_of_features(const GradBin* hist, const GradBin& total, std::size_t rows,
                                           const std::vector<std::int32_t>& features,
                                           const std::vector<std::vector<double>>& edges,
                                           std::int32_t min_samples_leaf, const SplitLimits& limits,
                                           std::size_t k_begin, std::size_t k_end) {
    return pick<GradBin, GradTotals>(hist, total, rows, features, edges, min_samples_leaf, BestSplit, 0, limits,
                                     k_begin, k_end);
}

SplitCandidate pick_best_split_of_features(const WeightedGradBin* hist, const WeightedGradBin& total,
                                           std::size_t rows, const std::vector<std::int32_t>& features,
                                           const std::vector<std::vector<double>>& edges,
                                           std::int32_t min_samples_leaf, const SplitLimits& limits,
                                           std::size_t k_begin, std::size_t k_end) {
    return pick<WeightedGradBin, WeightedGradTotals>(hist, total, rows, features, edges, min_samples_leaf,
                                                     BestSplit, 0, limits, k_begin, k_end);
}

std::size_t histogram_slots(const std::vector<double>& edges) { return used_slots(edges); }

SplitCandidate continuous_split_search(const std::vector<std::int32_t>& rows, const BinCodes& codes,
                                       const std::vector<std::int32_t>& features,
                                       const Eigen::VectorXd& y,
                                       const std::vector<std::vector<double>>& edges,
                                       std::int32_t min_samples_leaf, SplitStrategy strategy,
                                       std::uint64_t seed, SplitScratch& scratch, const double* weights,
                                       const SplitLimits& limits) {
    const NodeRows node{rows.data(), rows.size(), y.data(), weights};
    return continuous_split_search(node, codes, features, edges, min_samples_leaf, strategy, seed, scratch,
                                   limits);
}

SplitCandidate binary_split_search(const NodeRows& node, const MatrixView& X,
                                   const std::vector<std::int32_t>& features, const SplitLimits& limits) {
    SplitCandidate best;
    if (features.empty()) return best;
    const bool weighted = node.w != nullptr;
    WeightedTotals total;
    for (std::size_t i = 0; i < node.count; ++i) {
        const std::int32_t r = node.rows[i];
        WeightedHistBin one{};
        add_to_slot(one, node.y[r], weighted ? node.w[r] : 1.0);
        total.add(one);
    }
    for (std::size_t k = 0; k < features.size(); ++k) {
        if (!allowed_at(limits, k)) continue;
        const std::int32_t f = features[k];
        const double* col = X.data() + static_cast<std::ptrdiff_t>(f) * X.outerStride();
        WeightedTotals left;
        for (std::size_t i = 0; i < node.count; ++i) {
            const std::int32_t r = node.rows[i];
            if (col[r] <= 0.0) {
                WeightedHistBin one{};
                add_to_slot(one, node.y[r], weighted ? node.w[r] : 1.0);
                left.add(one);
            }
        }
        if (against_direction(total, left, direction_of(limits.directions, f))) continue;
        // Unit rows: the weight sums are the row counts, exactly.
        const double gain = weighted ? gain_of(total, left)
                                     : split_gain(total.sum, total.sq, total.count, left.sum, left.sq, left.count);
        if (gain > best.gain) {
            best.found = true;
            best.feature = f;
            best.gain = gain;
            best.threshold = 0.0;
            best.is_binary = true;
        }
    }
    return best;
}

SplitCandidate binary_split_search(const std::vector<std::int32_t>& rows, const MatrixView& X,
                                   const std::vector<std::int32_t>& features,
                                   const Eigen::VectorXd& y, const double* weights,
                                   const SplitLimits& limits) {
    return binary_split_search(NodeRows{rows.data(), rows.size(), y.data(), weights}, X, features, limits);
}

}  // namespace pelm
