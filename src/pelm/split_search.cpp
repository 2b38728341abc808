#include "pelm/split_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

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

inline void add_to_slot(HistBin& b, double v, double v2) {
    b.sum += v;
    b.sq += v2;
    ++b.count;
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

SplitCandidate continuous_split_search(const std::vector<std::int32_t>& rows, const BinCodes& codes,
                                       const std::vector<std::int32_t>& features,
                                       const Eigen::VectorXd& y,
                                       const std::vector<std::vector<double>>& edges,
                                       std::int32_t min_samples_leaf, SplitStrategy strategy,
                                       std::uint64_t seed, SplitScratch& scratch) {
    SplitCandidate best;
    const std::size_t c = features.size();
    if (c == 0) return best;

    // Only the slots a candidate reads (bins 0 .. v - 3 of each feature) are
    // cleared. Other slots still take their rows' additions but are never
    // read, so what they hold does not matter.
    std::vector<HistBin>& hist = scratch.hist;
    if (hist.size() < c * kHistSlots) hist.resize(c * kHistSlots);
    for (std::size_t k = 0; k < c; ++k) {
        const std::size_t n_cand = candidate_bins(edges[k]);
        std::fill_n(hist.begin() + static_cast<std::ptrdiff_t>(k * kHistSlots), n_cand, HistBin{0.0, 0.0, 0});
    }

    // One pass over the node's rows: each row's codes are contiguous.
    const std::uint8_t* code_base = codes.data();
    const std::size_t row_stride = static_cast<std::size_t>(codes.cols());
    const double* yv = y.data();
    HistBin* h = hist.data();
    double S = 0.0;
    double Q = 0.0;
    for (const std::int32_t r : rows) {
        const double v = yv[r];
        const double v2 = v * v;
        S += v;
        Q += v2;
        const std::uint8_t* row_codes = code_base + static_cast<std::size_t>(r) * row_stride;
        // Four features per step; each slot still receives the rows in order.
        std::size_t k = 0;
        HistBin* block = h;
        for (; k + 4 <= c; k += 4, block += 4 * kHistSlots) {
            add_to_slot(block[row_codes[k]], v, v2);
            add_to_slot(block[kHistSlots + row_codes[k + 1]], v, v2);
            add_to_slot(block[2 * kHistSlots + row_codes[k + 2]], v, v2);
            add_to_slot(block[3 * kHistSlots + row_codes[k + 3]], v, v2);
        }
        for (; k < c; ++k, block += kHistSlots) add_to_slot(block[row_codes[k]], v, v2);
    }
    const std::int64_t N = static_cast<std::int64_t>(rows.size());
    const std::int64_t msl = min_samples_leaf;

    Lcg64 rng(seed | 1ULL);
    std::array<std::int32_t, kHistSlots> valid{};
    std::array<double, kHistSlots> cum_sum{};
    std::array<double, kHistSlots> cum_sq{};
    std::array<std::int64_t, kHistSlots> cum_count{};

    for (std::size_t k = 0; k < c; ++k) {
        const std::size_t n_cand = candidate_bins(edges[k]);
        if (n_cand == 0) continue;
        const HistBin* block = h + k * kHistSlots;

        double SL = 0.0;
        double QL = 0.0;
        std::int64_t L = 0;
        std::size_t n_valid = 0;
        for (std::size_t i = 0; i < n_cand; ++i) {
            SL += block[i].sum;
            QL += block[i].sq;
            L += block[i].count;
            if (L < msl || N - L < msl || !two_valued_split_ok(edges[k], L, N)) continue;
            if (strategy == BestSplit) {
                const double gain = split_gain(S, Q, N, SL, QL, L);
                if (gain > best.gain) {
                    best.found = true;
                    best.feature = features[k];
                    best.bin = static_cast<std::int32_t>(i);
                    best.gain = gain;
                    best.threshold = candidate_threshold(edges[k], i);
                }
            } else {
                valid[n_valid] = static_cast<std::int32_t>(i);
                cum_sum[n_valid] = SL;
                cum_sq[n_valid] = QL;
                cum_count[n_valid] = L;
                ++n_valid;
            }
        }
        if (strategy != BestSplit && n_valid > 0) {
            const std::size_t pick = static_cast<std::size_t>(rng.next() % n_valid);
            const double gain = split_gain(S, Q, N, cum_sum[pick], cum_sq[pick], cum_count[pick]);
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

SplitCandidate binary_split_search(const std::vector<std::int32_t>& rows, const Eigen::MatrixXd& X,
                                   const std::vector<std::int32_t>& features,
                                   const Eigen::VectorXd& y) {
    SplitCandidate best;
    if (features.empty()) return best;
    double S = 0.0;
    double Q = 0.0;
    for (const std::int32_t r : rows) {
        const double v = y[r];
        S += v;
        Q += v * v;
    }
    const std::int64_t N = static_cast<std::int64_t>(rows.size());
    for (const std::int32_t f : features) {
        const double* col = X.data() + static_cast<std::ptrdiff_t>(f) * X.rows();
        double SL = 0.0;
        double QL = 0.0;
        std::int64_t L = 0;
        for (const std::int32_t r : rows) {
            if (col[r] <= 0.0) {
                const double v = y[r];
                SL += v;
                QL += v * v;
                ++L;
            }
        }
        const double gain = split_gain(S, Q, N, SL, QL, L);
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

}  // namespace pelm
