#pragma once
// True when every entry of a dense matrix or vector is finite (no NaN, no
// infinity). Used where non-finite values are replaced or a result discarded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "pelm/parallel.h"

namespace ostrel {

// A double is not finite exactly when its exponent bits are all set. The test
// runs on the bits in blocks without an early exit inside, so it goes a
// vector at a time; a non-finite entry still ends it at the end of its block.
inline bool all_finite(const double* p, std::size_t n) {
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
    constexpr std::size_t kBlock = 2048;
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::size_t i1 = std::min(n, i0 + kBlock);
        std::uint64_t bad = 0;
        for (std::size_t i = i0; i < i1; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, p + i, sizeof bits);
            bad |= static_cast<std::uint64_t>((bits & kExponent) == kExponent);
        }
        if (bad != 0) return false;
    }
    return true;
}

// Rows [begin, end) of a column-major matrix whose columns start `stride`
// entries apart.
inline bool rows_finite(const double* data, Eigen::Index stride, Eigen::Index cols, Eigen::Index begin,
                        Eigen::Index end) {
    if (end <= begin) return true;
    for (Eigen::Index j = 0; j < cols; ++j) {
        if (!all_finite(data + j * stride + begin, static_cast<std::size_t>(end - begin))) return false;
    }
    return true;
}

// all_finite on the engine's threads, a stretch of entries a task: for the
// vectors of every round (a serial pass over n doubles is a fixed cost a
// round pays on one core).
inline bool all_finite_parallel(const double* p, std::size_t n) {
    constexpr std::size_t kStretch = std::size_t{1} << 16;
    const std::size_t stretches = (n + kStretch - 1) / kStretch;
    if (stretches <= 1) return all_finite(p, n);
    std::vector<char> finite(stretches, 1);
    pelm::parallel_for(static_cast<std::int64_t>(stretches), [&](std::int64_t t) {
        const std::size_t b = static_cast<std::size_t>(t) * kStretch;
        finite[static_cast<std::size_t>(t)] = all_finite(p + b, std::min(kStretch, n - b)) ? 1 : 0;
    });
    return std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
}

template <typename Derived>
bool all_finite(const Eigen::PlainObjectBase<Derived>& m) {
    static_assert(std::is_same_v<typename Derived::Scalar, double>, "double entries");
    return all_finite(m.data(), static_cast<std::size_t>(m.size()));
}

}  // namespace ostrel
