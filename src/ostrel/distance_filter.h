#pragma once
// A single-precision screen for nearest-neighbour scans: for a tile of probes
// and a chunk of rows it computes, for every (probe, row) pair,
//
//     f = w[row] - 2 * (s[probe] . x[row])        (single precision)
//
// and reports the pairs with f < thr[probe]. The caller chooses w and thr so
// that a pair that is not reported provably cannot enter its probe's
// selection (see probe_neighbours.cpp); the screen itself decides nothing.
// The arithmetic may differ between machines (vector width, fused
// multiply-add), which is why only a bound on its error is ever relied on.

#include <cstdint>

namespace ostrel {
namespace detail {

// Rows of a chunk are padded to a multiple of this (zero coordinates and an
// infinite w, so padding is never reported).
constexpr std::int64_t kScreenRowStep = 32;
// Largest number of probes one call screens together.
constexpr int kScreenMaxProbes = 12;

// Rows are packed in panels of kScreenRowStep: coordinate k of row r is at
// x[(r / kScreenRowStep) * kScreenRowStep * d + k * kScreenRowStep + r % kScreenRowStep],
// so a panel's coordinates are one contiguous block.
inline std::int64_t screen_offset(std::int64_t r, int k, int d) {
    return (r / kScreenRowStep) * kScreenRowStep * d + static_cast<std::int64_t>(k) * kScreenRowStep +
           r % kScreenRowStep;
}

struct ScreenTile {
    const float* x = nullptr;  // the rows in panels (screen_offset)
    std::int64_t rows = 0;     // a multiple of kScreenRowStep
    const float* w = nullptr;  // w[r]
    int d = 0;
    const float* s = nullptr;  // s[p * d + k]: coordinate k of probe p
    int probes = 0;            // 1 ... kScreenMaxProbes
    // thr[p]; the visitor may lower it, and later rows are screened against
    // the lowered value.
    float* thr = nullptr;
    // Called for every reported pair, rows of one probe in increasing order.
    void (*visit)(void* context, int probe, std::int64_t row) = nullptr;
    void* context = nullptr;
};

void screen(const ScreenTile& tile);

// Name of the instruction set screen() uses: "avx512", "avx2", "sse2" or
// "portable". The best one the processor offers is chosen at first use.
const char* screen_instruction_set();

// Makes screen() use the named kernel set ("best" restores the automatic
// choice); false when this processor or build lacks it. For tests, which show
// that every kernel set gives the same results.
bool use_screen_instruction_set(const char* name);

}  // namespace detail
}  // namespace ostrel
