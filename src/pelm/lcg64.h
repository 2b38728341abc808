#pragma once
// The 64-bit shuffle generator: a linear congruential generator with the PCG
// family's multiplier and increment. A draw is the state's upper 31 bits.
// Each caller states its own seed and whether the state is advanced before the
// first draw; this header only fixes the arithmetic.

#include <cstdint>
#include <utility>
#include <vector>

namespace pelm {

inline constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ULL;
inline constexpr std::uint64_t kLcgIncrement = 1442695040888963407ULL;

struct Lcg64 {
    std::uint64_t state;

    explicit Lcg64(std::uint64_t initial_state) : state(initial_state) {}

    // Advance once and return the draw (state >> 33).
    std::uint64_t next() {
        state = state * kLcgMultiplier + kLcgIncrement;
        return state >> 33;
    }
};

// A signed seed reaches 64-bit arithmetic sign-extended.
inline std::uint64_t sign_extend(std::int32_t seed) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
}

// Fisher-Yates steps i = first .. last-1 over `items`: swap i with
// i + (draw mod (n - i)). The generator is advanced before every draw.
template <typename T>
void lcg_shuffle_steps(std::vector<T>& items, Lcg64& rng, std::size_t first, std::size_t last) {
    const std::size_t n = items.size();
    for (std::size_t i = first; i < last && i < n; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(rng.next() % (n - i));
        std::swap(items[i], items[j]);
    }
}

}  // namespace pelm
