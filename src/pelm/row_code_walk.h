#pragma once
// The inner step of the row-wise histogram kernels: one row's codes, feature
// after feature, each handed with its slot to add(slot). A row's codes are
// contiguous and read eight at a time (one load, then shifts, which spares
// the load ports the histogram's own reads and writes need), and the slots
// of a step are independent. A slot still receives the rows in order.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pelm/node_histogram.h"

namespace pelm {

template <typename Bin, typename Add>
inline void for_each_row_slot(Bin* block, const std::uint8_t* row_codes, std::size_t c, const Add& add) {
    std::size_t k = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; k + 8 <= c; k += 8, block += 8 * kHistStride) {
        std::uint64_t x;
        std::memcpy(&x, row_codes + k, sizeof x);
        add(block[x & 0xff]);
        add(block[kHistStride + ((x >> 8) & 0xff)]);
        add(block[2 * kHistStride + ((x >> 16) & 0xff)]);
        add(block[3 * kHistStride + ((x >> 24) & 0xff)]);
        add(block[4 * kHistStride + ((x >> 32) & 0xff)]);
        add(block[5 * kHistStride + ((x >> 40) & 0xff)]);
        add(block[6 * kHistStride + ((x >> 48) & 0xff)]);
        add(block[7 * kHistStride + (x >> 56)]);
    }
#endif
    for (; k + 4 <= c; k += 4, block += 4 * kHistStride) {
        add(block[row_codes[k]]);
        add(block[kHistStride + row_codes[k + 1]]);
        add(block[2 * kHistStride + row_codes[k + 2]]);
        add(block[3 * kHistStride + row_codes[k + 3]]);
    }
    for (; k < c; ++k, block += kHistStride) add(block[row_codes[k]]);
}

}  // namespace pelm
