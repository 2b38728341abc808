#include "pelm/split_search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <limits>
#include <type_traits>

#include "pelm/gradient_histogram.h"
#include "pelm/lcg64.h"
#include "pelm/missing_bin.h"

namespace pelm {

namespace {

// Candidate bins of a feature with edge list e: candidate i sends left every
// code <= i, for i = 0 .. v - 3 (the last bin cannot be a left side). A
// two-valued column {a, b} with a < b codes its values 0 and 1 and offers the
// one candidate bin 0; a constant column (a == b) offers nothing.
// A column with a missing bin counts only its value edges here.
inline std::size_t candidate_bins(const std::vector<double>& e) {
    const std::size_t v = value_edge_count(e);
    if (v == 2) return e[0] < e[1] ? 1 : 0;
    return v < 3 ? 0 : std::min<std::size_t>(v - 2, kHistSlots - 1);
}

// The value that routes exactly the rows of candidate i to the left: a row
// goes left when threshold >= x. Codes of interior edges open their bin (x
// equal to edge i + 1 codes i + 1), so the threshold is the largest double
// below edge i + 1. A two-valued column codes by its midpoint, computed as
// the binner computes it.
inline double candidate_threshold(const std::vector<double>& e, std::size_t i) {
    if (value_edge_count(e) == 2) return (e[0] + e[1]) * 0.5;
    return std::nextafter(e[i + 1], -std::numeric_limits<double>::infinity());
}

// A two-valued candidate must see both values in the node: edges {a, b}
// also describe a continuous column whose range collapsed, and such a column
// codes every row 0, which no midpoint routing reproduces.
inline bool two_valued_split_ok(const std::vector<double>& e, std::int64_t L, std::int64_t N) {
    return value_edge_count(e) != 2 || (L > 0 && L < N);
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

// Slots a feature's rows can reach: one per bin (at least the candidates'),
// and the missing bin's.
inline std::size_t used_slots(const std::vector<double>& e) {
    if (has_missing_bin(e)) return missing_code(e) + 1;
    return std::min<std::size_t>(std::max<std::size_t>(e.size(), 2) - 1, kHistSlots);
}

// Totals t plus (sign +1) or less (sign -1) totals d, field by field.
template <typename Total>
Total shifted(const Total& t, const Total& d, int sign) {
    Total out = t;
    out.sum += sign * d.sum;
    if constexpr (std::is_same_v<Total, Totals> || std::is_same_v<Total, WeightedTotals>) out.sq += sign * d.sq;
    if constexpr (std::is_same_v<Total, WeightedTotals> || std::is_same_v<Total, WeightedGradTotals>) {
        out.weight += sign * d.weight;
        out.positive += sign * d.positive;
    }
    out.count += sign * d.count;
    return out;
}

// Running totals less those of one bin (a node's totals less its missing
// cells'): the left side of the split that sends every value left.
template <typename Total, typename Bin>
Total without(const Total& node, const Bin& bin) {
    Total one;
    one.add(bin);
    return shifted(node, one, -1);
}

// Where a split sends the missing cells of a column that has none in the
// node (nor perhaps at fit): to the side of the larger weight, the left one
// on a tie.
template <typename Total>
bool missing_by_weight(const Total& node, const Total& left) {
    return weight_of(left) >= weight_of(node) - weight_of(left);
}

// One candidate: the left side's totals and where the missing cells go.
template <typename Total>
struct Option {
    Total left;
    bool missing_left = false;
};

// The options of threshold i of a column whose node holds missing cells
// (`miss`, their totals): the values up to bin i left and the missing cells
// right, then the same with the missing cells left; `last` (the threshold
// past every value) has only the first. Returns how many it wrote.
template <typename Total>
std::size_t missing_options(const Total& values_left, const Total& miss, bool last, Option<Total>* out) {
    out[0] = Option<Total>{values_left, false};
    if (last) return 1;
    out[1] = Option<Total>{shifted(values_left, miss, +1), true};
    return 2;
}

// Whether an option may be taken: both sides keep the leaf minimum (and a
// two-valued column sees both its values), and it does not go against the
// column's direction.
template <typename Total>
bool option_ok(const Total& node, const Option<Total>& o, std::int64_t msl, std::int8_t direction,
               bool values_split_ok) {
    const std::int64_t L = o.left.count;
    const std::int64_t N = node.count;
    if (L < msl || N - L < msl || !values_split_ok) return false;
    return !against_direction(node, o.left, direction);
}

// The options of one column whose node holds missing cells (their totals
// `miss`), as pick describes them: thresholds 0 .. n_cand - 1 between its
// values, then threshold n_cand past every value (bin: the last value code,
// threshold: infinity). `take(k, bin, option, gain, threshold)` records a
// better candidate than `best`.
template <typename Bin, typename Total, typename Take>
void pick_with_missing(const Bin* block, const std::vector<double>& e, const Total& node, const Total& miss,
                       std::int64_t msl, std::int8_t direction, SplitStrategy strategy, Lcg64& rng,
                       std::array<std::int32_t, kHistSlots + 1>& valid, const SplitCandidate& best,
                       const Take& take, std::size_t k) {
    const std::size_t n_cand = candidate_bins(e);
    const std::size_t values = without(node, block[missing_code(e)]).count;
    const std::int64_t n_values = static_cast<std::int64_t>(values);
    const double past_values = std::numeric_limits<double>::infinity();
    const auto threshold_of = [&](std::size_t t) { return t < n_cand ? candidate_threshold(e, t) : past_values; };
    const auto bin_of = [&](std::size_t t) { return t < n_cand ? t : missing_code(e) - 1; };
    // The options of every threshold in turn, with the value totals left of it.
    std::array<Option<Total>, 2> options;
    const auto options_at = [&](std::size_t t, const Total& values_left) {
        const bool ok_values = t == n_cand || two_valued_split_ok(e, values_left.count, n_values);
        const std::size_t n = missing_options(values_left, miss, t == n_cand, options.data());
        std::size_t kept = 0;
        for (std::size_t o = 0; o < n; ++o) {
            if (option_ok(node, options[o], msl, direction, ok_values)) options[kept++] = options[o];
        }
        return kept;
    };
    Total values_left;
    if (strategy == BestSplit) {
        double best_gain = best.gain;
        for (std::size_t t = 0; t <= n_cand; ++t) {
            if (t < n_cand) {
                values_left.add(block[t]);
            } else {
                values_left = without(node, block[missing_code(e)]);
            }
            const std::size_t n = options_at(t, values_left);
            for (std::size_t o = 0; o < n; ++o) {
                const double gain = gain_of(node, options[o].left);
                if (gain > best_gain) {
                    best_gain = gain;
                    take(k, bin_of(t), options[o], gain, threshold_of(t));
                }
            }
        }
        return;
    }
    // One draw among the value thresholds with a valid option, its better
    // option, and the split of every value against the missing cells, which
    // a marker column of the missing cells would always offer.
    std::size_t n_valid = 0;
    for (std::size_t t = 0; t < n_cand; ++t) {
        values_left.add(block[t]);
        if (options_at(t, values_left) > 0) valid[n_valid++] = static_cast<std::int32_t>(t);
    }
    double best_gain = best.gain;
    const auto take_better = [&](std::size_t t, std::size_t n) {
        for (std::size_t o = 0; o < n; ++o) {
            const double gain = gain_of(node, options[o].left);
            if (gain > best_gain) {
                best_gain = gain;
                take(k, bin_of(t), options[o], gain, threshold_of(t));
            }
        }
    };
    if (n_valid > 0) {
        const std::size_t t = static_cast<std::size_t>(valid[static_cast<std::size_t>(rng.next() % n_valid)]);
        Total left_of_t;
        for (std::size_t i = 0; i <= t; ++i) left_of_t.add(block[i]);
        take_better(t, options_at(t, left_of_t));
    }
    take_better(n_cand, options_at(n_cand, without(node, block[missing_code(e)])));
}

// Levels of fewer rows than this in a node never join a categorical split's
// set: they go right with the levels the fit never saw. 20 rows a level (or
// the leaf minimum): a level of a handful of rows ordered by its own mean
// overfits, which lost on tables of many small levels; exempting columns of
// few levels did not win on the tables either.
constexpr std::int64_t kMinLevelRows = 20;
inline std::int64_t rare_level_rows(std::int64_t msl) { return std::max<std::int64_t>(kMinLevelRows, msl); }
// Weight of the node's mean in the smoothed level means that order the levels.
constexpr double kLevelSmoothing = 10.0;

// The candidates of one categorical column (category_set.h): its levels of
// enough rows ordered by their smoothed mean target, then every prefix of
// that order as the set of levels sent left, each with the missing cells
// (totals `miss`, when the node holds some) right and then left; and, with
// missing cells, the split of every value against them. The random strategy
// draws one prefix, takes its better side, and weighs it against the values
// against the missing cells. `take(k, set, option, gain)` records a better
// candidate than `best`.
template <typename Bin, typename Total, typename Take>
void pick_categorical(const Bin* block, const std::vector<double>& e, const Total& node, const Total& miss,
                      std::int64_t msl, SplitStrategy strategy, Lcg64& rng, const SplitCandidate& best,
                      const Take& take, std::size_t k) {
    const std::size_t levels = category_count(e);
    const double node_mean = weight_of(node) > 0.0 ? node.sum / weight_of(node) : 0.0;
    struct Level {
        double key;
        std::size_t level;
    };
    std::array<Level, kHistSlots> order;
    std::size_t m = 0;
    CategorySet every;
    for (std::size_t l = 0; l < levels; ++l) {
        Total t;
        t.add(block[l]);
        if (t.count == 0) continue;
        every.add(l);
        if (t.count < rare_level_rows(msl)) continue;
        order[m++] = Level{(t.sum + kLevelSmoothing * node_mean) / (weight_of(t) + kLevelSmoothing), l};
    }
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m),
                     [](const Level& a, const Level& b) { return a.key < b.key; });
    std::array<Option<Total>, 2> options;
    // The options of the prefix with value totals `left` (last: the values
    // against the missing cells).
    const auto options_at = [&](const Total& left, bool last) {
        std::size_t n = 1;
        if (miss.count > 0) {
            n = missing_options(left, miss, last, options.data());
        } else {
            options[0] = Option<Total>{left, missing_by_weight(node, left)};
        }
        std::size_t kept = 0;
        for (std::size_t o = 0; o < n; ++o) {
            if (option_ok(node, options[o], msl, 0, true)) options[kept++] = options[o];
        }
        return kept;
    };
    double best_gain = best.gain;
    const auto take_better = [&](const CategorySet& set, std::size_t n) {
        for (std::size_t o = 0; o < n; ++o) {
            const double gain = gain_of(node, options[o].left);
            if (gain > best_gain) {
                best_gain = gain;
                take(k, set, options[o], gain);
            }
        }
    };
    const auto prefix_set = [&](std::size_t i) {
        CategorySet set;
        for (std::size_t p = 0; p < i; ++p) set.add(order[p].level);
        return set;
    };
    Total left;
    if (strategy == BestSplit) {
        // The prefix's set grows with its totals, a level at a time.
        CategorySet set;
        for (std::size_t i = 1; i < m; ++i) {
            left.add(block[order[i - 1].level]);
            set.add(order[i - 1].level);
            const std::size_t n = options_at(left, false);
            if (n > 0) take_better(set, n);
        }
    } else {
        std::array<std::int32_t, kHistSlots + 1> valid{};
        std::size_t n_valid = 0;
        for (std::size_t i = 1; i < m; ++i) {
            left.add(block[order[i - 1].level]);
            if (options_at(left, false) > 0) valid[n_valid++] = static_cast<std::int32_t>(i);
        }
        if (n_valid > 0) {
            const std::size_t i = static_cast<std::size_t>(valid[static_cast<std::size_t>(rng.next() % n_valid)]);
            Total prefix;
            for (std::size_t p = 0; p < i; ++p) prefix.add(block[order[p].level]);
            take_better(prefix_set(i), options_at(prefix, false));
        }
    }
    if (miss.count > 0) take_better(every, options_at(without(node, block[missing_code(e)]), true));
}

// The choice among the candidates of filled histograms (see
// pick_continuous_split), for unit rows (Bin = HistBin) or weighted rows,
// over the features [k_begin, k_end) (the random strategy's draws follow
// from the first feature on, so it takes all of them).
//
// A column whose node holds missing cells offers, for each threshold, the
// missing cells on the right and then on the left, and last the split of
// every value against the missing cells. The random strategy draws one
// threshold among the value thresholds with a valid option and takes the
// best of its two options and the split of the values against the missing
// cells.
// Without missing cells in the node the candidates and draws are exactly
// those of a column without a missing bin, and each split sends missing
// cells to its heavier side.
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
    std::array<std::int32_t, kHistSlots + 1> valid{};
    std::array<Total, kHistSlots + 1> cum{};

    const auto take = [&](std::size_t k, std::size_t i, const Option<Total>& o, double gain, double threshold) {
        best.found = true;
        best.feature = features[k];
        best.bin = static_cast<std::int32_t>(i);
        best.gain = gain;
        best.threshold = threshold;
        best.missing_left = o.missing_left;
        best.categorical = false;
    };
    const auto take_levels = [&](std::size_t k, const CategorySet& set, const Option<Total>& o, double gain) {
        best.found = true;
        best.feature = features[k];
        best.bin = -1;
        best.gain = gain;
        best.threshold = 0.0;
        best.missing_left = o.missing_left;
        best.categorical = true;
        best.categories = set;
    };

    for (std::size_t k = k_begin; k < c; ++k) {
        const std::vector<double>& e = edges[k];
        if (!allowed_at(limits, k)) continue;
        const Bin* block = h + k * kHistStride;
        const std::int8_t direction = direction_of(limits.directions, features[k]);
        Total miss;
        if (has_missing_bin(e)) miss.add(block[missing_code(e)]);
        if (has_category_bins(e)) {
            pick_categorical(block, e, node, miss, msl, strategy, rng, best, take_levels, k);
            continue;
        }
        if (miss.count > 0) {
            pick_with_missing(block, e, node, miss, msl, direction, strategy, rng, valid, best, take, k);
            continue;
        }
        const std::size_t n_cand = candidate_bins(e);
        if (n_cand == 0) continue;

        Total left;
        std::size_t n_valid = 0;
        for (std::size_t i = 0; i < n_cand; ++i) {
            left.add(block[i]);
            const std::int64_t L = left.count;
            if (L < msl || N - L < msl || !two_valued_split_ok(e, L, N)) continue;
            if (against_direction(node, left, direction)) continue;
            if (strategy == BestSplit) {
                const double gain = gain_of(node, left);
                if (gain > best.gain) {
                    take(k, i, Option<Total>{left, missing_by_weight(node, left)}, gain,
                         candidate_threshold(e, i));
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
                take(k, i, Option<Total>{cum[pick], missing_by_weight(node, cum[pick])}, gain,
                     candidate_threshold(e, i));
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
