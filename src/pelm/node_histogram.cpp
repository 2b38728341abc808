/*
 * Adds a node's rows to per-feature, per-code slots, with separate paths for unit and weighted
 * rows. Unit rows pass through a dispatcher that picks the AVX or the portable kernel, while
 * weighted rows have a single kernel. The kernels take one row at a time and visit the block's
 * features for it; the reference forms take one feature at a time. Either way a slot meets its
 * rows in the same order, which is what lets the floating-point sums agree exactly. Callers own
 * the slots and the optional total, and both are added to, so they must hold valid starting
 * values.
 */
#include "pelm/node_histogram.h"

#include <algorithm>
#include <cstring>

#include "pelm/row_code_walk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
// Says only that the compiler can build the AVX kernel; whether the processor can run it is asked
// at run time.
#define OSTREL_HIST_AVX 1
#endif

namespace pelm {

namespace {

// One row's contribution to a slot: the two sums as a pair (one two-lane
// addition where SSE2 is available, part of every x86-64; each lane rounds
// exactly as a scalar addition does), then the counters.
#if defined(__SSE2__)
using Pair = __m128d;
// _mm_set_pd takes the high lane first, so the swapped arguments put a in the low lane, matching
// slot[0].
inline Pair make_pair(double a, double b) { return _mm_set_pd(b, a); }
// Unaligned access is needed because WeightedHistBin promises no 16-byte alignment. The pair
// covers two adjacent doubles, so sum and sq must stay next to each other, in that order, in both
// bin types.
inline void add_pair(double* slot, Pair p) { _mm_storeu_pd(slot, _mm_add_pd(_mm_loadu_pd(slot), p)); }
#else
struct Pair {
    double a, b;
};
inline Pair make_pair(double a, double b) { return Pair{a, b}; }
inline void add_pair(double* slot, Pair p) {
    slot[0] += p.a;
    slot[1] += p.b;
}
#endif

inline void add_row(HistBin& b, Pair p) {
    add_pair(&b.sum, p);
    b.count += 1.0;
}

// Worked out once per row, then reused for every feature slot and for the total.
struct WeightedRow {
    Pair sums;  // w·y, w·y²
    double w;
    std::int32_t positive;
};

inline void add_row(WeightedHistBin& b, const WeightedRow& r) {
    add_pair(&b.sum, r.sums);
    b.weight += r.w;
    ++b.count;
    b.positive += r.positive;
}

// All features of the block for one row before the next row
// (for_each_row_slot).
template <typename Bin, typename Row>
inline void add_row_to_block(Bin* block, const std::uint8_t* row_codes, std::size_t c, const Row& r) {
    for_each_row_slot(block, row_codes, c, [&](Bin& slot) { add_row(slot, r); });
}

}  // namespace

namespace {

// Unit rows; with Total, every row also goes to *total (kept in registers).
template <bool Total>
void unit_rows(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end,
               HistBin* hist, HistBin* total) {
    // The codes of one row lie side by side, so row r's codes for this block start at base + r *
    // stride. Both the codes and hist are passed from feature 0 on, and each is moved to k_begin
    // here.
    const std::uint8_t* base = codes.data() + k_begin;
    const std::size_t stride = static_cast<std::size_t>(codes.cols());
    const std::size_t c = k_end - k_begin;
    HistBin* block = hist + k_begin * kHistStride;
    const std::int32_t* rows = node.rows;
    const double* y = node.y;
    HistBin acc{};
    // Accumulation continues from the caller's total. Summing from zero and adding the result at
    // the end could round differently from the reference form.
    if (Total) acc = *total;
    for (std::size_t i = 0; i < node.count; ++i) {
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        const double v = y[r];
        const Pair p = make_pair(v, v * v);
        if (Total) add_row(acc, p);
        add_row_to_block(block, base + r * stride, c, p);
    }
    if (Total) *total = acc;
}

#if defined(OSTREL_HIST_AVX)
// The unit-row kernel with one four-lane addition per slot: (y, y², 1, 0) is
// added to (sum, sq, count, unused). Compiled for AVX only here and chosen at
// run time, so the library still runs on any x86-64.
__attribute__((target("avx"), always_inline)) inline void add_avx(HistBin& b, __m256d p) {
    // The aligned load and store need a 32-byte boundary, which alignas on HistBin demands;
    // storage that ignores it can fault here.
    _mm256_store_pd(&b.sum, _mm256_add_pd(_mm256_load_pd(&b.sum), p));
}

template <bool Total>
__attribute__((target("avx"))) void unit_rows_avx(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                                std::size_t k_end, HistBin* hist, HistBin* total) {
    const std::uint8_t* base = codes.data() + k_begin;
    const std::size_t stride = static_cast<std::size_t>(codes.cols());
    const std::size_t c = k_end - k_begin;
    HistBin* first = hist + k_begin * kHistStride;
    const std::int32_t* rows = node.rows;
    const double* y = node.y;
    __m256d acc = _mm256_setzero_pd();
    if (Total) acc = _mm256_load_pd(&total->sum);
    for (std::size_t i = 0; i < node.count; ++i) {
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        const double v = y[r];
        // Lanes are listed from high to low, so v lands in sum. A target of 3 adds 3 to sum, 9 to
        // sq, 1 to count and 0 to the padding.
        const __m256d p = _mm256_set_pd(0.0, 1.0, v * v, v);
        if (Total) acc = _mm256_add_pd(acc, p);
        const std::uint8_t* row_codes = base + r * stride;
        HistBin* block = first;
        std::size_t k = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Reads eight one-byte codes with a single load; on a little-endian machine the lowest
        // byte belongs to feature k. Codes 5 and 2 at the front select block[5] and
        // block[kHistStride + 2]. The bound k + 8 <= c keeps the load inside this block's codes,
        // and each of the eight slots belongs to a different feature, so no addition waits on
        // another.
        for (; k + 8 <= c; k += 8, block += 8 * kHistStride) {
            std::uint64_t x;
            std::memcpy(&x, row_codes + k, sizeof x);
            add_avx(block[x & 0xff], p);
            add_avx(block[kHistStride + ((x >> 8) & 0xff)], p);
            add_avx(block[2 * kHistStride + ((x >> 16) & 0xff)], p);
            add_avx(block[3 * kHistStride + ((x >> 24) & 0xff)], p);
            add_avx(block[4 * kHistStride + ((x >> 32) & 0xff)], p);
            add_avx(block[5 * kHistStride + ((x >> 40) & 0xff)], p);
            add_avx(block[6 * kHistStride + ((x >> 48) & 0xff)], p);
            // The shift leaves just the top byte, so no mask is needed.
            add_avx(block[7 * kHistStride + (x >> 56)], p);
        }
#endif
        // Finishes the features left over from groups of eight: with 19 features, 16 go above and
        // 3 here. On a machine of another byte order this loop handles them all.
        for (; k < c; ++k, block += kHistStride) add_avx(block[row_codes[k]], p);
    }
    if (Total) _mm256_store_pd(&total->sum, acc);
}
#endif

template <bool Total>
void weighted_rows(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end,
                   WeightedHistBin* hist, WeightedHistBin* total) {
    const std::uint8_t* base = codes.data() + k_begin;
    const std::size_t stride = static_cast<std::size_t>(codes.cols());
    const std::size_t c = k_end - k_begin;
    WeightedHistBin* block = hist + k_begin * kHistStride;
    const std::int32_t* rows = node.rows;
    const double* y = node.y;
    const double* w = node.w;
    WeightedHistBin acc{};
    if (Total) acc = *total;
    for (std::size_t i = 0; i < node.count; ++i) {
        const std::size_t row = static_cast<std::size_t>(rows[i]);
        const double v = y[row];
        const double wr = w[row];
        // The grouping wr * (v * v) matches the reference form; (wr * v) * v could round
        // differently and break the bit-for-bit agreement. A row of weight 0 still raises count
        // but not positive.
        const WeightedRow r{make_pair(wr * v, wr * (v * v)), wr, wr > 0.0 ? 1 : 0};
        if (Total) add_row(acc, r);
        add_row_to_block(block, base + row * stride, c, r);
    }
    if (Total) *total = acc;
}

}  // namespace

bool histogram_kernel_available(HistogramKernel kernel) {
    switch (kernel) {
        case HistogramKernel::Portable:
            return true;
        case HistogramKernel::Avx:
#if defined(OSTREL_HIST_AVX)
            return __builtin_cpu_supports("avx");
#else
            return false;
#endif
    }
    // Reached only for a value outside the enumerators.
    return false;
}

HistogramKernel default_histogram_kernel() {
    // A static local is initialised once, even when several threads arrive together, so the
    // processor is queried a single time and later calls agree.
    static const HistogramKernel chosen = histogram_kernel_available(HistogramKernel::Avx)
                                              ? HistogramKernel::Avx
                                              : HistogramKernel::Portable;
    return chosen;
}

void accumulate_histograms_with(HistogramKernel kernel, const NodeRows& node, const BinCodes& codes,
                                std::size_t k_begin, std::size_t k_end, HistBin* hist, HistBin* total) {
    // An empty feature range still needs the pass over the rows when a total is wanted.
    if (total == nullptr && k_end <= k_begin) return;
    // Prevents the unsigned difference k_end - k_begin from wrapping: a range of 5 to 3 becomes 5
    // to 5, with zero features.
    k_end = std::max(k_begin, k_end);
#if defined(OSTREL_HIST_AVX)
    // Availability is not tested again here, so a caller naming Avx must have checked it. Builds
    // without that kernel ignore the argument and use the portable one.
    if (kernel == HistogramKernel::Avx) {
        if (total != nullptr) {
            unit_rows_avx<true>(node, codes, k_begin, k_end, hist, total);
        } else {
            unit_rows_avx<false>(node, codes, k_begin, k_end, hist, nullptr);
        }
        return;
    }
#else
    (void)kernel;
#endif
    if (total != nullptr) {
        unit_rows<true>(node, codes, k_begin, k_end, hist, total);
    } else {
        unit_rows<false>(node, codes, k_begin, k_end, hist, nullptr);
    }
}

void accumulate_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                           std::size_t k_end, HistBin* hist, HistBin* total) {
    accumulate_histograms_with(default_histogram_kernel(), node, codes, k_begin, k_end, hist, total);
}

void accumulate_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                           std::size_t k_end, WeightedHistBin* hist, WeightedHistBin* total) {
    // With a total the rows are walked even for an empty range, whose end is raised to k_begin so
    // the feature count cannot wrap. Without one, an empty range does nothing.
    if (total != nullptr) {
        weighted_rows<true>(node, codes, k_begin, std::max(k_begin, k_end), hist, total);
    } else if (k_end > k_begin) {
        weighted_rows<false>(node, codes, k_begin, k_end, hist, nullptr);
    }
}

void accumulate_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                     std::size_t k_end, HistBin* hist, HistBin* total) {
    for (std::size_t k = k_begin; k < k_end; ++k) {
        for (std::size_t i = 0; i < node.count; ++i) {
            const double v = node.y[node.rows[i]];
            // The slot formula must stay the same as the kernels' pointer steps: feature 2 with
            // code 7 is slot 2 * kHistStride + 7.
            HistBin& b = hist[k * kHistStride + codes(node.rows[i], static_cast<Eigen::Index>(k))];
            b.sum += v;
            b.sq += v * v;
            b.count += 1.0;
        }
    }
    if (total == nullptr) return;
    // The total takes its own pass, in the same row order as the kernels, so its rounding matches
    // theirs.
    for (std::size_t i = 0; i < node.count; ++i) {
        const double v = node.y[node.rows[i]];
        total->sum += v;
        total->sq += v * v;
        total->count += 1.0;
    }
}

void accumulate_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                     std::size_t k_end, WeightedHistBin* hist, WeightedHistBin* total) {
    for (std::size_t k = k_begin; k < k_end; ++k) {
        for (std::size_t i = 0; i < node.count; ++i) {
            const double v = node.y[node.rows[i]];
            const double w = node.w[node.rows[i]];
            WeightedHistBin& b = hist[k * kHistStride + codes(node.rows[i], static_cast<Eigen::Index>(k))];
            b.sum += w * v;
            // Keep this grouping in step with weighted_rows, since the two must agree to the last
            // bit.
            b.sq += w * (v * v);
            b.weight += w;
            b.count += 1;
            b.positive += w > 0.0 ? 1 : 0;
        }
    }
    if (total == nullptr) return;
    for (std::size_t i = 0; i < node.count; ++i) {
        const double v = node.y[node.rows[i]];
        const double w = node.w[node.rows[i]];
        total->sum += w * v;
        total->sq += w * (v * v);
        total->weight += w;
        total->count += 1;
        total->positive += w > 0.0 ? 1 : 0;
    }
}

}  // namespace pelm
