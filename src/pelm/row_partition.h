#pragma once
// Stable partition of a tree node's rows by one split: rows with
// threshold >= col[row] (or, by codes, codes[row] <= bin), and missing ones
// when the split sends them left, on the left side
// first, then the others, each side in its old order. A batch's nodes are partitioned together on the engine's
// threads, a run of rows per task; the result is the same for any number of
// threads.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelm/category_set.h"

namespace pelm {

// Partitions rows[0, count) in place on the calling thread: one pass, the
// left rows compacted in place (a row is read before its slot can be
// written), the right rows to `spare` (count entries of scratch), then copied
// behind the left ones. Returns the number of left rows.
std::size_t partition_rows_serial(std::int32_t* rows, std::size_t count, const double* col, double threshold,
                                  std::int32_t* spare);

// One node to partition: its rows (increasing), the split column and value,
// and `count` entries of scratch; n_left is set to its left row count. With
// `codes` (the split column's bin codes) a row goes left when its code is at
// most `bin`, and col and threshold are not read.
struct PartitionJob {
    std::int32_t* rows = nullptr;
    std::size_t count = 0;
    const double* col = nullptr;
    double threshold = 0.0;
    std::int32_t* spare = nullptr;
    std::size_t n_left = 0;
    const std::uint8_t* codes = nullptr;
    std::uint8_t bin = 0;
    // A missing value goes left: by values, a NaN; by codes, the code
    // `missing_code` (-1 when the column has no missing bin).
    bool missing_left = false;
    std::int32_t missing_code = -1;
    // A split on levels (null: on a threshold): a row goes left when its
    // value (or, by codes, its code) is one of the set's levels.
    const CategorySet* levels = nullptr;
};

// Partitions every job's rows as partition_rows does, all of them in one
// parallel step: each node's rows are cut into runs of kPartitionRunRows,
// every run splits into `spare` (its left rows from the front of its range,
// its right rows from the back), then every run's two sides are copied to
// their places in `rows`. The jobs' ranges must not overlap.
inline constexpr std::size_t kPartitionRunRows = std::size_t{1} << 12;
void partition_nodes(std::vector<PartitionJob>& jobs);

}  // namespace pelm
