#include "pelm/row_partition.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pelm/parallel.h"

namespace pelm {

namespace {

// One run of rows: its left rows compacted to the front of the run, its right
// rows written to `right`. Branch-free: every row is written to both sides
// and only the matching side's cursor advances. Returns the left count.
std::size_t split_run(std::int32_t* rows, std::size_t count, const double* col, double threshold,
                      std::int32_t* right) {
    std::size_t n_left = 0;
    std::size_t n_right = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t r = rows[i];
        const bool goes_left = threshold >= col[r];
        rows[n_left] = r;
        right[n_right] = r;
        n_left += goes_left ? 1 : 0;
        n_right += goes_left ? 0 : 1;
    }
    return n_left;
}

}  // namespace

std::size_t partition_rows_serial(std::int32_t* rows, std::size_t count, const double* col, double threshold,
                                  std::int32_t* spare) {
    const std::size_t n_left = split_run(rows, count, col, threshold, spare);
    std::copy_n(spare, count - n_left, rows + n_left);
    return n_left;
}

std::size_t partition_rows(std::int32_t* rows, std::size_t count, const double* col, double threshold,
                           std::int32_t* spare) {
    const std::size_t threads = static_cast<std::size_t>(std::max(get_num_threads(), 1));
    if (count < kParallelPartitionRows || threads <= 1) {
        return partition_rows_serial(rows, count, col, threshold, spare);
    }
    // Runs split on the threads: run j's left rows compacted at its start,
    // its right rows at the same offset of `spare`. Then the left parts move
    // down in run order (each moves to or below where it is, below every
    // later run's part) and the right parts follow them.
    const std::size_t runs = threads;
    const std::size_t per_run = (count + runs - 1) / runs;
    std::vector<std::size_t> left(runs, 0);
    parallel_for(static_cast<std::int64_t>(runs), [&](std::int64_t j) {
        const std::size_t begin = static_cast<std::size_t>(j) * per_run;
        const std::size_t end = std::min(count, begin + per_run);
        if (begin < end) left[static_cast<std::size_t>(j)] = split_run(rows + begin, end - begin, col, threshold,
                                                                       spare + begin);
    });
    std::size_t n_left = 0;
    for (std::size_t j = 0; j < runs; ++j) {
        const std::size_t begin = j * per_run;
        if (left[j] > 0 && n_left != begin) std::memmove(rows + n_left, rows + begin, left[j] * sizeof(std::int32_t));
        n_left += left[j];
    }
    std::size_t at = n_left;
    for (std::size_t j = 0; j < runs; ++j) {
        const std::size_t begin = j * per_run;
        if (begin >= count) break;
        const std::size_t n_right = std::min(count, begin + per_run) - begin - left[j];
        std::memcpy(rows + at, spare + begin, n_right * sizeof(std::int32_t));
        at += n_right;
    }
    return n_left;
}

}  // namespace pelm
