// The framing of a model blob: checksum, header fields and their faults.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pelm/pcg64.h"
#include "persist/crc32.h"
#include "persist/persistence.h"

#include "persist_fixtures.h"

namespace {

using namespace persist_test;

// Checks the library's CRC-32 against a published check value, then against a bit-at-a-time
// reference computed here over pseudo-random bytes whose fixed seed makes a failure repeatable.
TEST(Crc32, MatchesTheCommonCheckValueAndTheBytewiseDefinition) {
    const char* check = "123456789";
    EXPECT_EQ(ostrel::persist::crc32(reinterpret_cast<const std::uint8_t*>(check), 9), 0xCBF43926U);
    EXPECT_EQ(ostrel::persist::crc32(nullptr, 0), 0U);

    pelm::Pcg64 rng(7);
    Blob bytes(300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng.next_u64());
    // The lengths fall on both sides of eight bytes, so whole blocks, leftovers and both together
    // are compared.
    for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 63u, 300u}) {
        std::uint32_t c = 0xFFFFFFFFU;
        for (std::size_t i = 0; i < len; ++i) {
            c ^= bytes[i];
            // Reflected form: the low bit leaves first, and the polynomial is folded in only when
            // that bit was 1.
            for (int k = 0; k < 8; ++k) c = (c & 1U) ? (c >> 1) ^ 0xEDB88320U : c >> 1;
        }
        EXPECT_EQ(ostrel::persist::crc32(bytes.data(), len), c ^ 0xFFFFFFFFU) << len;
    }
}

TEST(Persistence, FramingFaultsNameTheProblem) {
    const Blob good = ostrel::persist::save(fitted().plain_regressor);
    struct Case {
        const char* name;
        std::function<void(Blob&)> mutate;
        std::string message_start;
    };
    // No mutation here reseals the blob, so the expected messages also fix an order: size, magic,
    // version and kind faults must be reported ahead of the checksum mismatch.
    const Case cases[] = {
        {"empty", [](Blob& b) { b.clear(); }, "model data truncated at byte 0"},
        {"short header", [](Blob& b) { b.resize(10); }, "model data truncated at byte 10"},
        {"cut payload", [](Blob& b) { b.pop_back(); },
         "model data truncated at byte " + std::to_string(good.size() - 1)},
        {"bad magic", [](Blob& b) { b[1] = 'X'; }, "not an ostrel model"},
        {"version", [](Blob& b) { put_u32(b, 8, 7); }, "unsupported model format version 7"},
        {"kind", [](Blob& b) { put_u32(b, 12, 9); }, "unknown estimator kind 9"},
        {"wrong kind", [](Blob& b) { put_u32(b, 12, 2); }, "wrong estimator kind: the model data holds a classifier"},
        {"checksum", [](Blob& b) { b[100] ^= 0x10; }, "checksum mismatch"},
        {"trailing", [](Blob& b) { b.push_back(0); }, "model data has 1 trailing bytes"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one mutation from leaking into the next.
        Blob blob = good;
        c.mutate(blob);
        const std::string message = load_error(blob);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test and any further detail in the message is accepted.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.name << ": " << message;
    }
}

}  // namespace
