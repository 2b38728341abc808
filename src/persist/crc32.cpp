/*
 * Folds a buffer into a 32-bit checksum eight bytes at a time and finishes the last 0 to 7 bytes
 * singly, using tables built once on first use. Shifts assemble the first four bytes of a block in
 * little-endian order, so the host's byte order does not affect the result.
 */
#include "persist/crc32.h"

#include <array>

namespace ostrel::persist {

namespace {

// Eight tables: table[0] is the bytewise table, table[k][b] the CRC of byte b
// followed by k zero bytes, so eight input bytes fold in one step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

Tables make_tables() {
    Tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b;
        for (int k = 0; k < 8; ++k) c = (c & 1U) ? (c >> 1) ^ 0xEDB88320U : c >> 1;
        t[0][b] = c;
    }
    // Row k adds one zero byte to row k - 1, so k must ascend.
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFU];
    }
    return t;
}

const Tables& tables() {
    static const Tables t = make_tables();
    return t;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    const Tables& t = tables();
    std::uint32_t c = 0xFFFFFFFFU;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint32_t lo = c ^ (static_cast<std::uint32_t>(data[i]) |
                                      (static_cast<std::uint32_t>(data[i + 1]) << 8) |
                                      (static_cast<std::uint32_t>(data[i + 2]) << 16) |
                                      (static_cast<std::uint32_t>(data[i + 3]) << 24));
        // The block's first byte has seven bytes after it, hence table 7; the last has none, hence
        // table 0.
        c = t[7][lo & 0xFFU] ^ t[6][(lo >> 8) & 0xFFU] ^ t[5][(lo >> 16) & 0xFFU] ^ t[4][lo >> 24] ^
            t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]];
    }
    for (; i < size; ++i) c = (c >> 8) ^ t[0][(c ^ data[i]) & 0xFFU];
    return c ^ 0xFFFFFFFFU;
}

}  // namespace ostrel::persist
