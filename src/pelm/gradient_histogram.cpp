/*
 * Adds the rows of a node into per-feature histogram slots, and adds or subtracts finished
 * histograms slot by slot. An accumulate call goes through dispatch, which settles whether a node
 * total is wanted, and then a row loop turns each row into one contribution and adds it to its
 * slot in every feature of the block. The reference forms walk feature by feature instead, yet
 * each slot still meets its rows in node order, so both round alike. Accumulation adds to what
 * hist and total already hold, so the caller must initialise them.
 */
#include "pelm/gradient_histogram.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "pelm/row_code_walk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelm {

namespace {

// One unit row's contribution (y, 1) to a slot: one two-lane addition where
// SSE2 is available (part of every x86-64; each lane rounds exactly as a
// scalar addition does).
#if defined(__SSE2__)
struct UnitRow {
    // _mm_set_pd takes the high lane first, so v sits in the low lane over sum and 1.0 in the high
    // lane over count.
    __m128d pair;
    explicit UnitRow(double v) : pair(_mm_set_pd(1.0, v)) {}
};
// The aligned load and store need b on a 16-byte boundary, which GradBin's alignas(16) provides;
// they also rely on count directly following sum.
inline void add_row(GradBin& b, const UnitRow& r) {
    _mm_store_pd(&b.sum, _mm_add_pd(_mm_load_pd(&b.sum), r.pair));
}
#else
struct UnitRow {
    double v;
    explicit UnitRow(double value) : v(value) {}
};
inline void add_row(GradBin& b, const UnitRow& r) {
    b.sum += r.v;
    b.count += 1.0;
}
#endif

struct WeightedRow {
    double wy;
    double w;
    std::int32_t positive;
};

// A row of weight 0 still raises count but not positive, so the two differ exactly by the rows
// without positive weight.
inline void add_row(WeightedGradBin& b, const WeightedRow& r) {
    b.sum += r.wy;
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

// Total is a template constant, so the choice costs nothing per row; total is dereferenced only
// when it is true.
template <bool Total>
void unit_rows(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end, GradBin* hist,
               GradBin* total) {
    // Codes lie row after row: row r of the block starts at base + r * stride. With 10 columns and
    // k_begin 3, row 2 starts at code 23.
    const std::uint8_t* base = codes.data() + k_begin;
    const std::size_t stride = static_cast<std::size_t>(codes.cols());
    const std::size_t c = k_end - k_begin;
    GradBin* block = hist + k_begin * kHistStride;
    const std::int32_t* rows = node.rows;
    const double* y = node.y;
    GradBin acc{0.0, 0.0};
    // Continues from the caller's value rather than from zero: summing apart and adding at the end
    // would round differently from the reference form.
    if (Total) acc = *total;
    for (std::size_t i = 0; i < node.count; ++i) {
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        const UnitRow row(y[r]);
        if (Total) add_row(acc, row);
        add_row_to_block(block, base + r * stride, c, row);
    }
    if (Total) *total = acc;
}

template <bool Total>
void weighted_rows(const NodeRows& node, const BinCodes& codes, std::size_t k_begin, std::size_t k_end,
                   WeightedGradBin* hist, WeightedGradBin* total) {
    const std::uint8_t* base = codes.data() + k_begin;
    const std::size_t stride = static_cast<std::size_t>(codes.cols());
    const std::size_t c = k_end - k_begin;
    WeightedGradBin* block = hist + k_begin * kHistStride;
    const std::int32_t* rows = node.rows;
    WeightedGradBin acc{};
    if (Total) acc = *total;
    for (std::size_t i = 0; i < node.count; ++i) {
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        const double w = node.w[r];
        // The product w * y is formed once per row, so every slot and the total receive the same
        // rounded value.
        const WeightedRow row{w * node.y[r], w, w > 0.0 ? 1 : 0};
        if (Total) add_row(acc, row);
        add_row_to_block(block, base + r * stride, c, row);
    }
    if (Total) *total = acc;
}

template <typename Bin, typename Fill>
void dispatch(std::size_t k_begin, std::size_t k_end, Bin* total, Fill fill) {
    if (total != nullptr) {
        // A total needs the row loop even when the block has no features. The max keeps k_end -
        // k_begin from wrapping around: k_begin 4 and k_end 2 give end 4, hence zero features.
        fill(std::true_type{}, std::max(k_begin, k_end));
    } else if (k_end > k_begin) {
        fill(std::false_type{}, k_end);
    }
}

}  // namespace

void accumulate_gradient_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                    std::size_t k_end, GradBin* hist, GradBin* total) {
    // The flag arrives as a type, so its value can serve as a template argument.
    dispatch(k_begin, k_end, total, [&](auto with_total, std::size_t end) {
        unit_rows<decltype(with_total)::value>(node, codes, k_begin, end, hist, total);
    });
}

void accumulate_gradient_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                    std::size_t k_end, WeightedGradBin* hist, WeightedGradBin* total) {
    dispatch(k_begin, k_end, total, [&](auto with_total, std::size_t end) {
        weighted_rows<decltype(with_total)::value>(node, codes, k_begin, end, hist, total);
    });
}

void accumulate_gradient_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                              std::size_t k_end, GradBin* hist, GradBin* total) {
    for (std::size_t k = k_begin; k < k_end; ++k) {
        for (std::size_t i = 0; i < node.count; ++i) {
            const std::int32_t r = node.rows[i];
            GradBin& b = hist[k * kHistStride + codes(r, static_cast<Eigen::Index>(k))];
            b.sum += node.y[r];
            b.count += 1.0;
        }
    }
    if (total == nullptr) return;
    for (std::size_t i = 0; i < node.count; ++i) {
        total->sum += node.y[node.rows[i]];
        total->count += 1.0;
    }
}

void accumulate_gradient_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                              std::size_t k_end, WeightedGradBin* hist, WeightedGradBin* total) {
    const auto add = [&](WeightedGradBin& b, std::int32_t r) {
        const double w = node.w[r];
        b.sum += w * node.y[r];
        b.weight += w;
        b.count += 1;
        b.positive += w > 0.0 ? 1 : 0;
    };
    for (std::size_t k = k_begin; k < k_end; ++k) {
        for (std::size_t i = 0; i < node.count; ++i) {
            const std::int32_t r = node.rows[i];
            add(hist[k * kHistStride + codes(r, static_cast<Eigen::Index>(k))], r);
        }
    }
    if (total == nullptr) return;
    for (std::size_t i = 0; i < node.count; ++i) add(*total, node.rows[i]);
}

// Each field is read before it is written at the same index, so out may be the parent or child
// array itself.
void subtract_histograms(const GradBin* parent, const GradBin* child, GradBin* out, std::size_t slots) {
    for (std::size_t i = 0; i < slots; ++i) {
        out[i].sum = parent[i].sum - child[i].sum;
        out[i].count = parent[i].count - child[i].count;
    }
}

// count and positive are integers and stay exact, while weight can keep a rounding residue: 0.1 +
// 0.2 - 0.1 is not quite 0.2.
void subtract_histograms(const WeightedGradBin* parent, const WeightedGradBin* child, WeightedGradBin* out,
                         std::size_t slots) {
    for (std::size_t i = 0; i < slots; ++i) {
        out[i].sum = parent[i].sum - child[i].sum;
        out[i].weight = parent[i].weight - child[i].weight;
        out[i].count = parent[i].count - child[i].count;
        out[i].positive = parent[i].positive - child[i].positive;
    }
}

// Floating-point sums depend on grouping, so repeatable results need the same parts added in the
// same order.
void add_histograms(GradBin* out, const GradBin* part, std::size_t slots) {
    for (std::size_t i = 0; i < slots; ++i) {
        out[i].sum += part[i].sum;
        out[i].count += part[i].count;
    }
}

void add_histograms(WeightedGradBin* out, const WeightedGradBin* part, std::size_t slots) {
    for (std::size_t i = 0; i < slots; ++i) {
        out[i].sum += part[i].sum;
        out[i].weight += part[i].weight;
        out[i].count += part[i].count;
        out[i].positive += part[i].positive;
    }
}

}  // namespace pelm
