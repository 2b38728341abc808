#pragma once
// Stable partition of a tree node's rows by one split: rows with
// threshold >= col[row] (the left side) first, then the others, each side in
// its old order. Large nodes are partitioned on the engine's threads, a run
// of rows per task; the result is the same for any number of threads.

#include <cstddef>
#include <cstdint>

namespace pelm {

// Nodes with at least this many rows are partitioned on several threads.
inline constexpr std::size_t kParallelPartitionRows = std::size_t{1} << 15;

// Partitions rows[0, count) in place; `spare` holds count entries of scratch.
// Returns the number of left rows.
std::size_t partition_rows(std::int32_t* rows, std::size_t count, const double* col, double threshold,
                           std::int32_t* spare);

// The same on the calling thread alone: one pass, the left rows compacted in
// place (a row is read before its slot can be written), the right rows to
// `spare`, then copied behind the left ones.
std::size_t partition_rows_serial(std::int32_t* rows, std::size_t count, const double* col, double threshold,
                                  std::int32_t* spare);

}  // namespace pelm
