#pragma once
// Copies of chosen rows of a matrix (the resampled set's kept rows, their
// codes, their whitened coordinates), on the engine's threads once there are
// enough rows. A copy is exact, so how the work is divided does not matter.

#include <climits>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pelm/bin_codes.h"
#include "pelm/matrix_view.h"
#include "pelm/parallel.h"

namespace ostrel {

// The first idx.size() rows of `out` become rows idx[0], idx[1], ... of X.
// Column by column: both matrices are column-major, so every read and write
// runs along a column instead of striding across all of them per row.
inline void gather_rows_into(const pelm::MatrixView& X, const std::vector<std::int32_t>& idx, Eigen::MatrixXd& out) {
    const std::size_t count = idx.size();
    pelm::parallel_for(
        X.cols(),
        [&](std::int64_t c) {
            const double* from = X.data() + c * X.outerStride();
            double* to = out.data() + c * out.rows();
            for (std::size_t i = 0; i < count; ++i) to[i] = from[idx[i]];
        },
        static_cast<std::int64_t>(count) >= pelm::kParallelElements ? INT_MAX : 1);
}

inline Eigen::MatrixXd gather_rows(const pelm::MatrixView& X, const std::vector<std::int32_t>& idx) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(idx.size()), X.cols());
    gather_rows_into(X, idx, out);
    return out;
}

// Rows idx[0], idx[1], ... of bin codes (row-major): a row at a time.
inline pelm::BinCodes gather_code_rows(const pelm::BinCodes& rows, const std::vector<std::int32_t>& idx) {
    pelm::BinCodes out(static_cast<Eigen::Index>(idx.size()), rows.cols());
    pelm::parallel_ranges(static_cast<std::int64_t>(idx.size()), pelm::kParallelElements,
                          [&](std::int64_t b, std::int64_t e) {
                              for (std::int64_t k = b; k < e; ++k) out.row(k) = rows.row(idx[static_cast<std::size_t>(k)]);
                          });
    return out;
}

}  // namespace ostrel
