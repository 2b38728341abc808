// The little-endian writer and the bounds-checked reader of untrusted bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "persist/byte_io.h"

namespace {

using Blob = std::vector<std::uint8_t>;

TEST(ByteIo, ScalarsAreLittleEndianAndListsAreCheckedBeforeAllocation) {
    ostrel::persist::ByteWriter w;
    w.u32(0x01020304U);
    w.f64(-0.0);
    w.i32(-2);
    const Blob b = w.take();
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(b[11], 0x80);  // sign bit of -0.0 in the last byte
    ostrel::persist::ByteReader r(b.data(), b.size(), 100);
    EXPECT_EQ(r.u32("a"), 0x01020304U);
    EXPECT_TRUE(std::signbit(r.f64("b")));
    EXPECT_EQ(r.i32("c"), -2);
    try {
        r.u8("the next field");
        FAIL() << "read past the end";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "model data truncated at byte 116: the next field needs 1 bytes, 0 left");
    }

    // A count of 2^32 - 1 doubles with 4 bytes left is refused, not allocated.
    const Blob huge = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    ostrel::persist::ByteReader h(huge.data(), huge.size());
    EXPECT_THROW(h.f64_list("list", std::numeric_limits<std::size_t>::max()), std::invalid_argument);
    const Blob shape = {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2};
    ostrel::persist::ByteReader s(shape.data(), shape.size());
    EXPECT_THROW(s.f64_matrix("matrix"), std::invalid_argument);
}

}  // namespace
