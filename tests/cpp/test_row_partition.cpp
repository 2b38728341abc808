// The partition of a batch of nodes on the engine's threads against the
// one-thread form of each node: the same row order, the same left count, at
// any thread count and node size.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pelm/parallel.h"
#include "pelm/pcg64.h"
#include "pelm/row_partition.h"

namespace {

TEST(RowPartition, ThreadedPartitionEqualsTheSerialOneAndIsStable) {
    pelm::Pcg64 rng(5);
    const std::size_t n = 24 * pelm::kPartitionRunRows + 17;
    std::vector<double> col(n);
    for (double& v : col) v = rng.uniform(0.0, 1.0);
    // A node's rows: increasing, with gaps.
    std::vector<std::int32_t> node;
    for (std::size_t r = 0; r < n; ++r)
        if (r % 5 != 2) node.push_back(static_cast<std::int32_t>(r));
    for (const double threshold : {-1.0, 0.1, 0.5, 0.97, 2.0}) {  // none, few, half, most, all left
        for (const std::size_t count : {std::size_t{10}, 8 * pelm::kPartitionRunRows, node.size()}) {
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
                std::vector<pelm::PartitionJob> one{
                    pelm::PartitionJob{rows.data(), count, col.data(), threshold, spare.data(), 0}};
                pelm::partition_nodes(one);
                const std::size_t left = one.front().n_left;
                EXPECT_EQ(left, expected_left) << threads << " threads, " << count << " rows, t " << threshold;
                EXPECT_EQ(rows, expected) << threads << " threads, " << count << " rows, t " << threshold;
            }
        }
    }
    pelm::set_num_threads(0);
}

TEST(RowPartition, NodesPartitionedTogetherEqualEachAlone) {
    // A batch of nodes of a tree level: disjoint ranges of one row order,
    // sizes below, at and above a run, each on its own column and threshold.
    pelm::Pcg64 rng(8);
    const std::vector<std::size_t> sizes = {0, 1, 5, pelm::kPartitionRunRows, 3 * pelm::kPartitionRunRows + 11,
                                            20000, 16 * pelm::kPartitionRunRows + 3};
    std::size_t n = 0;
    for (const std::size_t s : sizes) n += s;
    std::vector<std::vector<double>> cols(3, std::vector<double>(n));
    for (auto& col : cols)
        for (double& v : col) v = rng.uniform(0.0, 1.0);
    std::vector<std::int32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i);
    const std::vector<double> thresholds = {0.5, -1.0, 0.3, 2.0, 0.9, 0.05, 0.6};

    std::vector<std::int32_t> expected = order;
    std::vector<std::int32_t> spare(n);
    std::vector<std::size_t> expected_left;
    std::size_t at = 0;
    for (std::size_t j = 0; j < sizes.size(); ++j) {
        expected_left.push_back(pelm::partition_rows_serial(expected.data() + at, sizes[j], cols[j % 3].data(),
                                                            thresholds[j], spare.data() + at));
        at += sizes[j];
    }
    for (const int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        std::vector<std::int32_t> rows = order;
        std::vector<pelm::PartitionJob> jobs;
        at = 0;
        for (std::size_t j = 0; j < sizes.size(); ++j) {
            jobs.push_back(pelm::PartitionJob{rows.data() + at, sizes[j], cols[j % 3].data(), thresholds[j],
                                              spare.data() + at, 0});
            at += sizes[j];
        }
        pelm::partition_nodes(jobs);
        EXPECT_EQ(rows, expected) << threads << " threads";
        for (std::size_t j = 0; j < sizes.size(); ++j) EXPECT_EQ(jobs[j].n_left, expected_left[j]) << j;
    }
    pelm::set_num_threads(0);
}

}  // namespace
