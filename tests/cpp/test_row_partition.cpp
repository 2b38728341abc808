// The threaded partition of a node's rows against the one-thread form: the
// same row order, the same left count, at any thread count and node size.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pelm/parallel.h"
#include "pelm/pcg64.h"
#include "pelm/row_partition.h"

namespace {

TEST(RowPartition, ThreadedPartitionEqualsTheSerialOneAndIsStable) {
    pelm::Pcg64 rng(5);
    const std::size_t n = 3 * pelm::kParallelPartitionRows + 17;
    std::vector<double> col(n);
    for (double& v : col) v = rng.uniform(0.0, 1.0);
    // A node's rows: increasing, with gaps.
    std::vector<std::int32_t> node;
    for (std::size_t r = 0; r < n; ++r)
        if (r % 5 != 2) node.push_back(static_cast<std::int32_t>(r));
    for (const double threshold : {-1.0, 0.1, 0.5, 0.97, 2.0}) {  // none, few, half, most, all left
        for (const std::size_t count : {std::size_t{10}, pelm::kParallelPartitionRows, node.size()}) {
            std::vector<std::int32_t> expected(node.begin(), node.begin() + static_cast<std::ptrdiff_t>(count));
            std::vector<std::int32_t> spare(count);
            const std::size_t expected_left =
                pelm::partition_rows_serial(expected.data(), count, col.data(), threshold, spare.data());
            // The serial form itself: stable, and the left side is exactly
            // the rows with threshold >= value.
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(threshold >= col[static_cast<std::size_t>(expected[i])], i < expected_left);
                if (i + 1 < count && i + 1 != expected_left) {
                    EXPECT_LT(expected[i], expected[i + 1]);
                }
            }
            for (const int threads : {1, 2, 3, 4}) {
                pelm::set_num_threads(threads);
                std::vector<std::int32_t> rows(node.begin(), node.begin() + static_cast<std::ptrdiff_t>(count));
                const std::size_t left = pelm::partition_rows(rows.data(), count, col.data(), threshold, spare.data());
                EXPECT_EQ(left, expected_left) << threads << " threads, " << count << " rows, t " << threshold;
                EXPECT_EQ(rows, expected) << threads << " threads, " << count << " rows, t " << threshold;
            }
        }
    }
    pelm::set_num_threads(0);
}

}  // namespace
