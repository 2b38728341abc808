// The screen's kernels: one per instruction set, chosen once at run time from
// what the processor offers, so the default build runs on any x86-64 while
// newer machines use their wider vectors. The kernels only decide which pairs
// are looked at exactly; every result the engine keeps comes from the exact
// double-precision code that is the same on every machine.

#include "ostrel/distance_filter.h"

#include <atomic>
#include <cstring>
#include <limits>

#if defined(__GNUC__) && defined(__x86_64__)
// Also gates the kernel tables and the run-time choice below; without it only the portable kernels
// exist.
#define OSTREL_SCREEN_X86 1
#include <immintrin.h>
#endif

namespace ostrel {
namespace detail {

namespace {

using ScreenFn = void (*)(const ScreenTile&);

// One instruction set's kernels, indexed directly by the number of probes, so slot 0 is a null
// placeholder.
struct ScreenKernels {
    const char* name;
    ScreenFn by_probes[kScreenMaxProbes + 1];
};

// Reports the set bits of one group's mask, where bit i stands for row r0 + i. Going from the
// lowest bit up keeps one probe's rows in increasing order.
template <int P>
void visit_mask(const ScreenTile& t, int p, std::int64_t r0, std::uint64_t mask) {
    (void)P;
    // The zero test also guards __builtin_ctzll, which is undefined for 0. Mask 18 (binary 10010)
    // visits r0 + 1, then r0 + 4.
    while (mask != 0) {
        const int bit = __builtin_ctzll(mask);
        t.visit(t.context, p, r0 + bit);
        // Clears the lowest set bit, the one just visited.
        mask &= mask - 1;
    }
}

// Portable kernel: any processor, any compiler.
template <int P>
void screen_portable(const ScreenTile& t) {
    // Must divide kScreenRowStep, so that a group of rows stays inside one panel and its values
    // for a coordinate are contiguous.
    constexpr int R = 8;
    const int d = t.d;
    // No tail loop is needed because t.rows is a multiple of kScreenRowStep.
    for (std::int64_t r0 = 0; r0 < t.rows; r0 += R) {
        float acc[P][R] = {};
        // Start of coordinate 0 for this group; each step of kScreenRowStep reaches the same rows'
        // next coordinate. With d = 3, row 40 starts at 32 * 3 + 8 = 104.
        const float* xk = t.x + screen_offset(r0, 0, d);
        for (int k = 0; k < d; ++k, xk += kScreenRowStep) {
            for (int p = 0; p < P; ++p) {
                const float b = t.s[p * d + k];
                for (int r = 0; r < R; ++r) acc[p][r] += xk[r] * b;
            }
        }
        // The threshold is read again for every group, so a value lowered by the visitor applies
        // from the next group on. The current mask is already fixed, and the visitor can still
        // receive rows that fail its new threshold.
        for (int p = 0; p < P; ++p) {
            std::uint64_t mask = 0;
            for (int r = 0; r < R; ++r) {
                const float f = t.w[r0 + r] - 2.0f * acc[p][r];
                // Strictly less, so a padding row, whose f is infinite, stays unreported even
                // against an infinite threshold.
                if (f < t.thr[p]) mask |= std::uint64_t{1} << r;
            }
            visit_mask<P>(t, p, r0, mask);
        }
    }
}

// Fills slot P with the kernel compiled for exactly P probes, which gives the inner loops a
// constant bound. A larger kScreenMaxProbes needs more entries here, or the added slots would be
// null.
template <template <int> class K>
constexpr ScreenKernels kernel_table(const char* name) {
    return ScreenKernels{name,
                         {nullptr, K<1>::run, K<2>::run, K<3>::run, K<4>::run, K<5>::run, K<6>::run,
                          K<7>::run, K<8>::run, K<9>::run, K<10>::run, K<11>::run, K<12>::run}};
}

// A class template can be passed to kernel_table as a template argument while a function template
// cannot, hence this wrapper and its siblings.
template <int P>
struct Portable {
    static void run(const ScreenTile& t) { screen_portable<P>(t); }
};

#if OSTREL_SCREEN_X86

// Baseline x86-64: 4 lanes, separate multiply and add.
template <int P>
void screen_sse2(const ScreenTile& t) {
    // Two registers of W lanes cover 8 rows per step, again a divisor of the panel height.
    constexpr int W = 4;
    const int d = t.d;
    for (std::int64_t r0 = 0; r0 < t.rows; r0 += 2 * W) {
        __m128 acc0[P], acc1[P];
        for (int p = 0; p < P; ++p) acc0[p] = acc1[p] = _mm_setzero_ps();
        const float* xk = t.x + screen_offset(r0, 0, d);
        for (int k = 0; k < d; ++k, xk += kScreenRowStep) {
            const __m128 xa = _mm_loadu_ps(xk);
            const __m128 xb = _mm_loadu_ps(xk + W);
            for (int p = 0; p < P; ++p) {
                const __m128 b = _mm_set1_ps(t.s[p * d + k]);
                acc0[p] = _mm_add_ps(acc0[p], _mm_mul_ps(xa, b));
                acc1[p] = _mm_add_ps(acc1[p], _mm_mul_ps(xb, b));
            }
        }
        const __m128 wa = _mm_loadu_ps(t.w + r0);
        const __m128 wb = _mm_loadu_ps(t.w + r0 + W);
        for (int p = 0; p < P; ++p) {
            const __m128 th = _mm_set1_ps(t.thr[p]);
            // Adding the accumulator to itself doubles it without a rounding error of its own,
            // giving w - 2 * acc.
            const __m128 fa = _mm_sub_ps(wa, _mm_add_ps(acc0[p], acc0[p]));
            const __m128 fb = _mm_sub_ps(wb, _mm_add_ps(acc1[p], acc1[p]));
            // Each comparison yields 4 bits, and the second half moves up by W. Lane 0 of fa and
            // lane 2 of fb give 1 + 64 = 65, which are rows r0 and r0 + 6.
            const std::uint64_t mask = static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(fa, th))) |
                                       (static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(fb, th))) << W);
            if (mask != 0) visit_mask<P>(t, p, r0, mask);
        }
    }
}

template <int P>
struct Sse2 {
    static void run(const ScreenTile& t) { screen_sse2<P>(t); }
};

// Clang has no GCC target pragmas; its attribute pragma gives the same
// functions the same instruction set.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

template <int P>
void screen_avx2(const ScreenTile& t) {
    constexpr int W = 8;
    const int d = t.d;
    const __m256 minus_two = _mm256_set1_ps(-2.0f);
    for (std::int64_t r0 = 0; r0 < t.rows; r0 += 2 * W) {
        __m256 acc0[P], acc1[P];
        for (int p = 0; p < P; ++p) acc0[p] = acc1[p] = _mm256_setzero_ps();
        const float* xk = t.x + screen_offset(r0, 0, d);
        for (int k = 0; k < d; ++k, xk += kScreenRowStep) {
            const __m256 xa = _mm256_loadu_ps(xk);
            const __m256 xb = _mm256_loadu_ps(xk + W);
            for (int p = 0; p < P; ++p) {
                const __m256 b = _mm256_broadcast_ss(t.s + p * d + k);
                // A fused multiply-add rounds once instead of twice, so f can differ in its last
                // bits from the SSE2 result; thresholds have to allow for that.
                acc0[p] = _mm256_fmadd_ps(xa, b, acc0[p]);
                acc1[p] = _mm256_fmadd_ps(xb, b, acc1[p]);
            }
        }
        const __m256 wa = _mm256_loadu_ps(t.w + r0);
        const __m256 wb = _mm256_loadu_ps(t.w + r0 + W);
        for (int p = 0; p < P; ++p) {
            const __m256 th = _mm256_broadcast_ss(t.thr + p);
            const __m256 fa = _mm256_fmadd_ps(acc0[p], minus_two, wa);
            const __m256 fb = _mm256_fmadd_ps(acc1[p], minus_two, wb);
            // The ordered comparison is false for NaN, as the scalar < is, so such a pair is not
            // reported.
            const std::uint64_t mask =
                static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(fa, th, _CMP_LT_OQ))) |
                (static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_cmp_ps(fb, th, _CMP_LT_OQ))) << W);
            if (mask != 0) visit_mask<P>(t, p, r0, mask);
        }
    }
}

template <int P>
struct Avx2 {
    static void run(const ScreenTile& t) { screen_avx2<P>(t); }
};

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

// Handles 2 * 16 = 32 rows per step, exactly one panel; wider groups would run across a panel
// boundary and read the wrong coordinates.
template <int P>
void screen_avx512(const ScreenTile& t) {
    constexpr int W = 16;
    const int d = t.d;
    const __m512 minus_two = _mm512_set1_ps(-2.0f);
    for (std::int64_t r0 = 0; r0 < t.rows; r0 += 2 * W) {
        __m512 acc0[P], acc1[P];
        for (int p = 0; p < P; ++p) acc0[p] = acc1[p] = _mm512_setzero_ps();
        const float* xk = t.x + screen_offset(r0, 0, d);
        for (int k = 0; k < d; ++k, xk += kScreenRowStep) {
            const __m512 xa = _mm512_loadu_ps(xk);
            const __m512 xb = _mm512_loadu_ps(xk + W);
            for (int p = 0; p < P; ++p) {
                const __m512 b = _mm512_set1_ps(t.s[p * d + k]);
                acc0[p] = _mm512_fmadd_ps(xa, b, acc0[p]);
                acc1[p] = _mm512_fmadd_ps(xb, b, acc1[p]);
            }
        }
        const __m512 wa = _mm512_loadu_ps(t.w + r0);
        const __m512 wb = _mm512_loadu_ps(t.w + r0 + W);
        for (int p = 0; p < P; ++p) {
            const __m512 th = _mm512_set1_ps(t.thr[p]);
            const __m512 fa = _mm512_fmadd_ps(acc0[p], minus_two, wa);
            const __m512 fb = _mm512_fmadd_ps(acc1[p], minus_two, wb);
            // The comparison gives a 16-bit mask directly, with no movemask step; both halves
            // together fill the low 32 bits.
            const std::uint64_t mask =
                static_cast<std::uint64_t>(_mm512_cmp_ps_mask(fa, th, _CMP_LT_OQ)) |
                (static_cast<std::uint64_t>(_mm512_cmp_ps_mask(fb, th, _CMP_LT_OQ)) << W);
            if (mask != 0) visit_mask<P>(t, p, r0, mask);
        }
    }
}

template <int P>
struct Avx512 {
    static void run(const ScreenTile& t) { screen_avx512<P>(t); }
};

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // OSTREL_SCREEN_X86

const ScreenKernels kPortable = kernel_table<Portable>("portable");
#if OSTREL_SCREEN_X86
const ScreenKernels kSse2 = kernel_table<Sse2>("sse2");
const ScreenKernels kAvx2 = kernel_table<Avx2>("avx2");
const ScreenKernels kAvx512 = kernel_table<Avx512>("avx512");
#endif

// Tries the widest set first. SSE2 needs no test because every x86-64 processor has it.
const ScreenKernels* best_kernels() {
#if OSTREL_SCREEN_X86
    // Needed before the feature queries when this runs as early as a static initialiser.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return &kAvx512;
    // Both features are required, since the kernels are compiled for the two together.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &kAvx2;
    return &kSse2;
#else
    return &kPortable;
#endif
}

// The function-local static is initialised once, even when several threads arrive together, and
// holds the choice that later calls share.
std::atomic<const ScreenKernels*>& chosen() {
    static std::atomic<const ScreenKernels*> kernels{best_kernels()};
    return kernels;
}

}  // namespace

void screen(const ScreenTile& tile) {
    // tile.probes must be 1 to kScreenMaxProbes, as it indexes the table directly. Relaxed order
    // is enough because the tables themselves never change.
    chosen().load(std::memory_order_relaxed)->by_probes[tile.probes](tile);
}

const char* screen_instruction_set() { return chosen().load(std::memory_order_relaxed)->name; }

bool use_screen_instruction_set(const char* name) {
    chosen();  // the processor's features are read first
    // Sets that the processor lacks become null entries, so the search below cannot select them.
    const ScreenKernels* candidates[] = {
        &kPortable,
#if OSTREL_SCREEN_X86
        &kSse2,
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &kAvx2 : nullptr,
        __builtin_cpu_supports("avx512f") ? &kAvx512 : nullptr,
#endif
    };
    if (std::strcmp(name, "best") == 0) {
        chosen().store(best_kernels(), std::memory_order_relaxed);
        return true;
    }
    for (const ScreenKernels* k : candidates) {
        if (k != nullptr && std::strcmp(k->name, name) == 0) {
            chosen().store(k, std::memory_order_relaxed);
            return true;
        }
    }
    // An unknown or unavailable name leaves the current choice in place.
    return false;
}

}  // namespace detail
}  // namespace ostrel
