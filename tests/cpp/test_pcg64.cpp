// PCG64 against reference outputs of an independent implementation of the
// published generator (NumPy's PCG64 bit generator with its state set to the
// creation rule's state), plus the derived draws.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pelm/pcg64.h"

namespace {

// Checks a 64-bit generator and the draws built on it. Most tests start two generators from the
// same seed: one makes the derived draw, while the other hands out raw outputs from which the test
// recomputes the value. Because the pair moves in step, a draw that took more or fewer outputs
// than expected would throw off later iterations. The table anchors the raw stream itself, so the
// derived checks rest on it.
struct Reference {
    std::uint64_t seed;
    std::uint64_t outputs[4];
};

const Reference kReferences[] = {
    {0x0ULL, {0x1070196e695f8f1ULL, 0x703ec840c59f4493ULL, 0xe54954914b3a44faULL, 0x96130ff204b9285eULL}},
    {0x2aULL, {0x287472e87ff5705aULL, 0xbbd190b04ed0b545ULL, 0xb6cee3580db14880ULL, 0xbf5f7d7e4c3d1864ULL}},
    {0xffffffffffffffffULL,
     {0x3b17d015242767f3ULL, 0x4180161fdb39123eULL, 0xd58a3e399c161fa3ULL, 0x4d591ceb3fb24dceULL}},
    {0xfffffffffffffff9ULL,
     {0x7f477463f5d8cd42ULL, 0xaba25d41798e80aeULL, 0x6cf8edec1f2a8b2eULL, 0xe0cb029e14bad2e6ULL}},
};

TEST(Pcg64, MatchesReferenceOutputs) {
    for (const auto& ref : kReferences) {
        pelm::Pcg64 rng(ref.seed);
        for (std::uint64_t expected : ref.outputs) EXPECT_EQ(rng.next_u64(), expected) << ref.seed;
    }
}

TEST(Pcg64, Int32SeedIsSignExtended) {
    pelm::Pcg64 a = pelm::Pcg64::from_int32(-7);
    // Widening -7 with its sign gives 2^64 - 7, this constant; widening without it would give
    // 0x00000000fffffff9 and another stream.
    pelm::Pcg64 b(0xfffffffffffffff9ULL);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
    // A fresh generator is needed because a is already eight outputs on. Index 3 ties this line to
    // the order of the table.
    EXPECT_EQ(pelm::Pcg64::from_int32(-7).next_u64(), kReferences[3].outputs[0]);
}

TEST(Pcg64, UniformIsOutputTimesTwoToMinus64) {
    pelm::Pcg64 a(42), b(42);
    for (int i = 0; i < 100; ++i) {
        const double u = a.uniform();
        const double expected = static_cast<double>(b.next_u64()) * 0x1.0p-64;
        // Outputs from 2^64 - 1024 upwards round to 2^64 as a double, so the product would be 1.0;
        // the largest double below 1 keeps the range half-open.
        EXPECT_EQ(u, expected < 1.0 ? expected : 0.9999999999999999);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    pelm::Pcg64 c(42), d(42);
    EXPECT_EQ(c.uniform(-2.0, 3.0), -2.0 + 5.0 * d.uniform());
}

TEST(Pcg64, CoinIsTopBitOfTheOutput) {
    // With a range of two values Lemire's product is output * 2: its high word
    // is the output's top bit, and no output is ever rejected.
    pelm::Pcg64 a(7), b(7);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(a.uniform_int(0, 1), static_cast<std::int64_t>(b.next_u64() >> 63));
}

TEST(Pcg64, BoundedIntegersStayInRangeAndCoverIt) {
    pelm::Pcg64 rng(123);
    std::vector<int> counts(7, 0);
    for (int i = 0; i < 7000; ++i) {
        const std::int64_t v = rng.uniform_int(-3, 3);
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
        ++counts[static_cast<std::size_t>(v + 3)];
    }
    // The expected count is 7000 / 7 = 1000 with a standard deviation near 29, so 150 is about
    // five deviations.
    for (int c : counts) EXPECT_NEAR(c, 1000, 150);
    pelm::Pcg64 one(5);
    EXPECT_EQ(one.uniform_int(4, 4), 4);
}

TEST(Pcg64, BoundedIntegerIsHighWordOfProduct) {
    pelm::Pcg64 a(99), b(99);
    const std::uint64_t r = 1000;
    for (int i = 0; i < 50; ++i) {
        // Both bounds are inclusive, hence the -1: 10 to 1009 holds exactly r = 1000 values.
        const std::int64_t got = a.uniform_int(10, 10 + static_cast<std::int64_t>(r) - 1);
        const unsigned __int128 m = static_cast<unsigned __int128>(b.next_u64()) * r;
        // Rejection happens with probability ~r / 2^64: never in 50 draws here.
        EXPECT_EQ(got, 10 + static_cast<std::int64_t>(static_cast<std::uint64_t>(m >> 64)));
    }
}

TEST(NormalSource, PolarMethodWithOneCachedValue) {
    pelm::Pcg64 rng(42), replay(42);
    pelm::NormalSource normals;
    const double first = normals.next(rng);
    const double second = normals.next(rng);  // from the cache: no draws
    double x, y, r;
    // Points outside the unit disc are redrawn, and so is r = 0, where log(r) / r has no finite
    // value. x must be drawn before y to match.
    do {
        x = 2.0 * replay.uniform() - 1.0;
        y = 2.0 * replay.uniform() - 1.0;
        r = x * x + y * y;
    } while (!(r > 0.0 && r <= 1.0));
    const double f = std::sqrt(-2.0 * std::log(r) / r);
    EXPECT_EQ(first, y * f);
    EXPECT_EQ(second, x * f);
    // Equal states show that the second normal used no output.
    EXPECT_EQ(rng.state(), replay.state());
}

TEST(NormalSource, MomentsOfManyDraws) {
    pelm::Pcg64 rng(2024);
    pelm::NormalSource normals;
    const int n = 200000;
    double s = 0.0, ss = 0.0;
    for (int i = 0; i < n; ++i) {
        const double v = normals.next(rng);
        s += v;
        ss += v * v;
    }
    EXPECT_NEAR(s / n, 0.0, 0.01);
    EXPECT_NEAR(ss / n, 1.0, 0.01);
}

}  // namespace
