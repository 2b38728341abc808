#include "pelm/bin_codes.h"

#include <algorithm>

#include "pelm/parallel.h"

namespace pelm {

ColumnCodes column_codes(const BinCodes& codes) {
    const Eigen::Index n = codes.rows();
    const Eigen::Index c = codes.cols();
    ColumnCodes out(n, c);
    // A block's rows are read once, a row's codes at a time, and written to
    // every column's stretch of the block.
    constexpr Eigen::Index kBlock = 8192;
    parallel_for((n + kBlock - 1) / kBlock, [&](std::int64_t block) {
        const Eigen::Index start = static_cast<Eigen::Index>(block) * kBlock;
        const Eigen::Index stop = std::min(n, start + kBlock);
        for (Eigen::Index i = start; i < stop; ++i) {
            const std::uint8_t* row = codes.data() + i * c;
            for (Eigen::Index k = 0; k < c; ++k) out(i, k) = row[k];
        }
    });
    return out;
}

}  // namespace pelm
