#pragma once
// PCG64 (XSL RR 128/64) with the derived draws every sampler shares: uniform
// doubles, Lemire's bounded integers and a polar-method normal source.

#include <cmath>
#include <cstdint>

namespace pelm {

class Pcg64 {
public:
    using u128 = unsigned __int128;

    static constexpr u128 kMultiplier =
        (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
    static constexpr u128 kDefaultIncrement =
        (static_cast<u128>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL;

    // Creation from a 64-bit seed: s = (seed + c) * M + c.
    explicit Pcg64(std::uint64_t seed) : inc_(kDefaultIncrement) {
        state_ = (static_cast<u128>(seed) + inc_) * kMultiplier + inc_;
    }
    // A 32-bit seed is sign-extended to 64 bits first.
    static Pcg64 from_int32(std::int32_t seed) {
        return Pcg64(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
    }

    // Advance, then output rotr(high ^ low, high >> 58).
    std::uint64_t next_u64() {
        state_ = state_ * kMultiplier + inc_;
        const std::uint64_t high = static_cast<std::uint64_t>(state_ >> 64);
        const std::uint64_t low = static_cast<std::uint64_t>(state_);
        const std::uint64_t x = high ^ low;
        const unsigned rot = static_cast<unsigned>(high >> 58);
        return (x >> rot) | (x << ((64u - rot) & 63u));
    }

    // Uniform in [0, 1): output * 2^-64, kept strictly below 1.
    double uniform() {
        double u = static_cast<double>(next_u64()) * 0x1.0p-64;
        if (u >= 1.0) u = 0.9999999999999999;
        return u;
    }
    double uniform(double a, double b) { return a + (b - a) * uniform(); }

    // Uniform integer in [a, b] by Lemire's multiply-and-reject method.
    std::int64_t uniform_int(std::int64_t a, std::int64_t b) {
        const std::uint64_t r = static_cast<std::uint64_t>(b - a) + 1u;
        const std::uint64_t threshold = (0u - r) % r;  // (2^64 - r) mod r
        u128 m = static_cast<u128>(next_u64()) * r;
        while (static_cast<std::uint64_t>(m) < r && static_cast<std::uint64_t>(m) < threshold) {
            m = static_cast<u128>(next_u64()) * r;
        }
        return a + static_cast<std::int64_t>(static_cast<std::uint64_t>(m >> 64));
    }

    u128 state() const { return state_; }
    u128 increment() const { return inc_; }

private:
    u128 state_;
    u128 inc_;
};

// Standard normals by Marsaglia's polar method; every second value comes from
// the cache. Each source starts with an empty cache.
class NormalSource {
public:
    double next(Pcg64& rng) {
        if (has_cached_) {
            has_cached_ = false;
            return cached_;
        }
        double x, y, r;
        do {
            x = 2.0 * rng.uniform() - 1.0;
            y = 2.0 * rng.uniform() - 1.0;
            r = x * x + y * y;
        } while (!(r > 0.0 && r <= 1.0));
        const double f = std::sqrt(-2.0 * std::log(r) / r);
        cached_ = x * f;
        has_cached_ = true;
        return y * f;
    }

private:
    bool has_cached_ = false;
    double cached_ = 0.0;
};

}  // namespace pelm
