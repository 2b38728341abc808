// Budgets, method names and the reduction driver (threads, partition limit,
// error propagation).

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pelm/pcg64.h"
#include "pelm/reduction.h"
#include "pelm/stratified_select.h"

namespace {

using Ints = std::vector<std::int32_t>;

Eigen::VectorXi ids_of(const Ints& v) {
    Eigen::VectorXi ids(static_cast<Eigen::Index>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) ids(static_cast<Eigen::Index>(i)) = v[i];
    return ids;
}

// Copies the entries into a std::vector, whose == and printing make failed comparisons readable.
Ints as_ints(const Eigen::VectorXi& v) { return Ints(v.data(), v.data() + v.size()); }

// Random rows grouped by their nearest of `parts` random centres; the first
// 450 rows are put into partition 0 so that one partition exceeds 400 rows.
struct Partitioned {
    Eigen::MatrixXd X;
    Eigen::VectorXi ids;
};
// The centres are the first rows of X, so n must be at least parts. Partitions may still end up
// empty: a centre row is nearest to itself, but if it is among the first 450 it is moved to
// partition 0.
Partitioned partitioned(Eigen::Index n, Eigen::Index d, std::int32_t parts, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    pelm::NormalSource normal;
    Partitioned out{Eigen::MatrixXd(n, d), Eigen::VectorXi(n)};
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < d; ++j) out.X(i, j) = normal.next(rng);
    const Eigen::MatrixXd centres = out.X.topRows(parts);
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Index best = 0;
        (centres.rowwise() - out.X.row(i)).rowwise().squaredNorm().minCoeff(&best);
        out.ids(i) = i < 450 ? 0 : static_cast<std::int32_t>(best);
    }
    return out;
}

TEST(ComputeBudgets, Examples) {
    // After the ids come the total T, the minimum for each partition, the weighting flag, the rows
    // used for weighting and the flag that caps a budget at its partition's size. Without
    // weighting an empty matrix is enough.
    const Eigen::MatrixXd none(0, 0);
    // Shares 1.5 and 0.5; the minimum lifts partition 1 to 1.
    EXPECT_EQ(as_ints(pelm::compute_budgets(ids_of({0, 0, 0, 1}), 2, 1, false, none, true)), (Ints{1, 1}));
    // Three partitions of 10, T = 1000: the first partition of the walk is
    // already above its size, so it gains nothing and the total stays 999.
    Ints thirty(30);
    // Integer division puts rows 0 to 9 into partition 0, rows 10 to 19 into 1 and rows 20 to 29
    // into 2. Each share is 1000 / 3, rounded down to 333, far above the 10 rows present because
    // the cap is off.
    for (int i = 0; i < 30; ++i) thirty[static_cast<std::size_t>(i)] = i / 10;
    EXPECT_EQ(as_ints(pelm::compute_budgets(ids_of(thirty), 1000, 0, false, none, false)),
              (Ints{333, 333, 333}));
    // Minimum 1 forces 2, 1, 1, 1, 1 > T = 3; the walk only lowers partition 0.
    EXPECT_EQ(as_ints(pelm::compute_budgets(ids_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), 3, 1,
                                            false, none, true)),
              (Ints{1, 1, 1, 1, 1}));
    // An id no row carries gets 0 once capped; uncapped it keeps the minimum.
    EXPECT_EQ(as_ints(pelm::compute_budgets(ids_of({0, 0, 2, 2}), 2, 1, false, none, true)), (Ints{1, 0, 1}));
    // The shares are 1, 0 and 1. The minimum lifts the empty partition to 1, so the sum is 3
    // although T is 2.
    EXPECT_EQ(as_ints(pelm::compute_budgets(ids_of({0, 0, 2, 2}), 2, 1, false, none, false)), (Ints{1, 1, 1}));
}

TEST(ComputeBudgets, EqualFractionsShareTheMissingRow) {
    Ints fifteen(15);
    for (int i = 0; i < 15; ++i) fifteen[static_cast<std::size_t>(i)] = i / 5;
    const Ints b = as_ints(pelm::compute_budgets(ids_of(fifteen), 10, 0, false, Eigen::MatrixXd(0, 0), false));
    ASSERT_EQ(b.size(), 3u);
    // Every share is 3.33 and rounding down gives 9, one short of 10. Because the fractions are
    // equal, the test does not say which partition gets the missing row, only that the result is
    // one 4 and two 3s.
    EXPECT_EQ(std::accumulate(b.begin(), b.end(), 0), 10);
    EXPECT_EQ(*std::max_element(b.begin(), b.end()), 4);
    EXPECT_EQ(*std::min_element(b.begin(), b.end()), 3);
}

TEST(ComputeBudgets, VarianceWeighting) {
    const Eigen::VectorXi ids = ids_of({0, 0, 1, 1, 1, 1});
    // Mean absolute coordinate 1 in partition 0 and 3 in partition 1, whatever the sizes.
    Eigen::MatrixXd X(6, 2);
    // The weights 1 and 3 split T = 4 into 1 and 3. Multiplying by the sizes 2 and 4 as well would
    // give weights of 2 and 12, and thus about 0.6 and 3.4.
    X << 1, -1, -1, 1, 3, -3, -3, 3, 2, 4, 4, 2;
    EXPECT_EQ(as_ints(pelm::compute_budgets(ids, 4, 0, true, X, false)), (Ints{1, 3}));
    // All zeros: the weights sum to 0 and T is split equally, remainder first.
    EXPECT_EQ(as_ints(pelm::compute_budgets(ids, 5, 0, true, Eigen::MatrixXd::Zero(6, 2), false)), (Ints{3, 2}));
    // Weighting reads one row for each id, so 5 rows for 6 ids must be refused.
    EXPECT_THROW(pelm::compute_budgets(ids, 4, 0, true, Eigen::MatrixXd::Zero(5, 2), false), std::invalid_argument);
}

TEST(ComputeBudgets, BadIds) {
    EXPECT_THROW(pelm::compute_budgets(ids_of({0, -1}), 2, 1, false, Eigen::MatrixXd(0, 0), true),
                 std::invalid_argument);
    // No ids means no partitions: the result is an empty vector, not an error.
    EXPECT_EQ(pelm::compute_budgets(Eigen::VectorXi(0), 2, 1, false, Eigen::MatrixXd(0, 0), true).size(), 0);
}

TEST(ReductionMethod, ParsesAcceptedNamesOnly) {
    const std::vector<std::pair<std::string, pelm::ReductionMethod>> names = {
        {"centroid_fps", pelm::CentroidFPS},        {"CentroidFPS", pelm::CentroidFPS},
        {"medoid_fps", pelm::MedoidFPS},            {"MedoidFPS", pelm::MedoidFPS},
        {"variance", pelm::VarianceOrdered},        {"variance_ordered", pelm::VarianceOrdered},
        {"VarianceOrdered", pelm::VarianceOrdered}, {"stratified", pelm::Stratified},
        {"Stratified", pelm::Stratified},           {"orthant_stratified", pelm::OrthantStratified},
        {"OrthantStratified", pelm::OrthantStratified},
    };
    for (const auto& [name, method] : names) EXPECT_EQ(pelm::parse_reduction_method(name), method) << name;
    // Names must match whole and in case, so even a near miss such as "Variance" is refused. The
    // message has to repeat the name as given.
    for (const std::string bad : {"Variance", "", "centroid", "STRATIFIED"}) {
        try {
            pelm::parse_reduction_method(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown reduction method: " + bad);
        }
    }
}

TEST(Reduce, SameResultForAnyThreadCount) {
    const Partitioned data = partitioned(3000, 5, 50, 21);
    for (pelm::ReductionMethod method : {pelm::VarianceOrdered, pelm::CentroidFPS, pelm::MedoidFPS,
                                         pelm::Stratified, pelm::OrthantStratified}) {
        for (bool weighted : {false, true}) {
            SCOPED_TRACE(static_cast<int>(method));
            // The run on one thread is the reference. The last two arguments are the seed and the
            // thread count, and only the latter varies below.
            const Ints serial = pelm::reduce(data.X, data.ids, 1300, method, weighted, std::nullopt, 7, 1);
            // Size-proportional shares always fit; weighted shares can exceed small
            // partitions, and the capped rows are not handed on.
            if (weighted) {
                EXPECT_LE(serial.size(), 1300u);
                EXPECT_GT(serial.size(), 1000u);
            } else {
                EXPECT_EQ(serial.size(), 1300u);
            }
            // A set drops repeated values, so equal sizes prove that no row was picked twice.
            const std::set<std::int32_t> distinct(serial.begin(), serial.end());
            EXPECT_EQ(distinct.size(), serial.size());
            // Comparing the vectors fixes the order as well as the choice of rows, so results may
            // not be gathered in the order in which threads finish.
            for (std::int32_t threads : {2, 4})
                EXPECT_EQ(pelm::reduce(data.X, data.ids, 1300, method, weighted, std::nullopt, 7, threads), serial);
        }
    }
}

TEST(Reduce, ResultFollowsPartitionOrderAndStratifiedSeedOffsets) {
    const Partitioned data = partitioned(600, 3, 6, 4);
    const std::int32_t target = 200, seed = 11;
    const Ints picked = pelm::reduce(data.X, data.ids, target, pelm::Stratified, false, std::nullopt, seed, 2);
    // The budgets are worked out with a minimum of 1 and the cap on, which is what reduce has to
    // use for the two results to agree.
    const Eigen::VectorXi budgets = pelm::compute_budgets(data.ids, target, 1, false, data.X, true);

    Ints expected;
    for (std::int32_t p = 0; p < budgets.size(); ++p) {
        Ints group;
        for (Eigen::Index i = 0; i < data.ids.size(); ++i)
            if (data.ids(i) == p) group.push_back(static_cast<std::int32_t>(i));
        Eigen::MatrixXd rows(static_cast<Eigen::Index>(group.size()), 3);
        for (std::size_t r = 0; r < group.size(); ++r) rows.row(static_cast<Eigen::Index>(r)) = data.X.row(group[r]);
        // Each partition has its own seed, its id plus the given one: partition 2 uses 2 + 11 =
        // 13. The returned positions count within the partition's rows, so group maps them back to
        // rows of X.
        for (std::int32_t pos : pelm::stratified_select(rows, budgets(p), static_cast<std::uint64_t>(p + seed)))
            expected.push_back(group[static_cast<std::size_t>(pos)]);
    }
    EXPECT_EQ(picked, expected);
}

TEST(Reduce, EveryNonEmptyPartitionKeepsARow) {
    const Eigen::VectorXi ids = ids_of({0, 0, 1, 1, 1, 3, 3, 4, 5, 5});  // partition 2 is empty
    const Eigen::MatrixXd X = Eigen::MatrixXd::Random(10, 2);
    for (std::int32_t threads : {1, 4}) {
        // The target of 1 is below the number of partitions with rows. The minimum wins, and five
        // rows come back, one each for partitions 0, 1, 3, 4 and 5.
        const Ints picked = pelm::reduce(X, ids, 1, pelm::VarianceOrdered, true, std::nullopt, 0, threads);
        ASSERT_EQ(picked.size(), 5u);
        Ints parts;
        for (std::int32_t i : picked) parts.push_back(ids(i));
        EXPECT_EQ(parts, (Ints{0, 1, 3, 4, 5}));
    }
}

TEST(ReducePartitions, LimitAndMapping) {
    // Partition 0 holds rows 1, 3 and 6, partition 1 rows 2 and 5, partition 2 rows 0 and 4, and
    // partition 3 row 7. With a target of 8 every budget equals its partition's size.
    const Eigen::VectorXi ids = ids_of({2, 0, 1, 0, 2, 1, 0, 3});
    const Eigen::MatrixXd X = Eigen::MatrixXd::Random(8, 2);
    // Keep each partition's rows in reverse row order.
    const pelm::PartitionSelector reverse = [](const Eigen::MatrixXd& rows, std::int32_t budget, std::int32_t) {
        Ints pos(static_cast<std::size_t>(budget));
        // Numbering from the back gives falling positions: 3 rows with budget 3 yield 2, 1, 0,
        // which stand for rows 6, 3 and 1.
        std::iota(pos.rbegin(), pos.rend(), static_cast<std::int32_t>(rows.rows()) - budget);
        return pos;
    };
    for (std::int32_t threads : {1, 3}) {
        EXPECT_EQ(pelm::reduce_partitions(X, ids, 8, false, std::nullopt, threads, reverse),
                  (Ints{6, 3, 1, 5, 2, 4, 0, 7}));
        // The limit counts partitions, not rows: the first two contribute 3 + 2 = 5 rows. A limit
        // of 0 yields an empty result.
        EXPECT_EQ(pelm::reduce_partitions(X, ids, 8, false, 2, threads, reverse), (Ints{6, 3, 1, 5, 2}));
        EXPECT_TRUE(pelm::reduce_partitions(X, ids, 8, false, 0, threads, reverse).empty());
    }
    EXPECT_THROW(pelm::reduce_partitions(X, ids_of({0, 1}), 2, false, std::nullopt, 1, reverse),
                 std::invalid_argument);
    const pelm::PartitionSelector out_of_range = [](const Eigen::MatrixXd& rows, std::int32_t, std::int32_t) {
        // Returns the position just past the last row, which the driver must refuse before using
        // it as an index.
        return Ints{static_cast<std::int32_t>(rows.rows())};
    };
    EXPECT_THROW(pelm::reduce_partitions(X, ids, 8, false, std::nullopt, 2, out_of_range), std::invalid_argument);
}

TEST(ReducePartitions, FirstFailedPartitionIsRethrownAfterAllTasksFinish) {
    const Partitioned data = partitioned(2000, 3, 40, 8);
    const std::int32_t parts = data.ids.maxCoeff() + 1;
    std::atomic<int> finished{0};
    // Partition 3 fails late, partition 9 fails at once: the error of partition
    // 3 must win, and only after every task has run.
    const pelm::PartitionSelector failing = [&finished](const Eigen::MatrixXd& rows, std::int32_t budget,
                                                        std::int32_t p) {
        // Counting in the destructor includes the tasks that leave by an exception as well as
        // those that return.
        struct Count {
            std::atomic<int>& n;
            ~Count() { ++n; }
        } count{finished};
        if (p == 3) {
            // The delay gives partition 9 time to fail first when several threads run, so an
            // implementation that kept the earliest error in time would report the wrong one.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            throw std::runtime_error("partition 3");
        }
        if (p == 9) throw std::logic_error("partition 9");
        // Waits of 0 to 3 milliseconds mix up the order in which tasks finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(p % 4));
        Ints pos(static_cast<std::size_t>(std::min<Eigen::Index>(budget, rows.rows())));
        std::iota(pos.begin(), pos.end(), 0);
        return pos;
    };
    // Empty partitions are left out of the expected count, because the selector runs only for
    // partitions that have rows.
    int non_empty = 0;
    for (std::int32_t p = 0; p < parts; ++p) non_empty += (data.ids.array() == p).any() ? 1 : 0;

    for (std::int32_t threads : {1, 4}) {
        finished = 0;
        try {
            // A std::logic_error is not a std::runtime_error, so the error of partition 9 would
            // escape the catch below and fail the test.
            pelm::reduce_partitions(data.X, data.ids, 900, false, std::nullopt, threads, failing);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "partition 3");
        }
        // The count is checked only with several threads, where running tasks must not outlive the
        // call. With one thread the test leaves open how many partitions run after the failure.
        if (threads > 1) {
            EXPECT_EQ(finished.load(), non_empty);
        }
    }
    // The pool survives the failure and gives the same answer as the caller's thread.
    const Ints serial = pelm::reduce(data.X, data.ids, 900, pelm::VarianceOrdered, true, std::nullopt, 1, 1);
    EXPECT_EQ(pelm::reduce(data.X, data.ids, 900, pelm::VarianceOrdered, true, std::nullopt, 1, 4), serial);
}

}  // namespace
