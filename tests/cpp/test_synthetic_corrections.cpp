#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/synthetic_corrections.h"

namespace {

using ostrel::partition_mean_correction;
using ostrel::residual_stump_correction;

Eigen::VectorXd vec(std::vector<double> v) {
    return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

Eigen::VectorXi ids(std::vector<int> v) {
    return Eigen::Map<Eigen::VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

Eigen::MatrixXd column(std::vector<double> v) { return vec(std::move(v)); }

void expect_values(const Eigen::VectorXd& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_DOUBLE_EQ(got(static_cast<Eigen::Index>(i)), want[i]) << "row " << i;
}

TEST(PartitionMeanCorrection, ShiftsSyntheticMeanToKeptMeanPerPartition) {
    // Training rows 0..5 in partitions 0, 1, 0, 3, 1, 2; kept rows 2, 4, 0, 3.
    const Eigen::VectorXi partition_ids = ids({0, 1, 0, 3, 1, 2});
    const std::vector<std::int32_t> reduced = {2, 4, 0, 3};
    const Eigen::VectorXd reduced_y = vec({1.0, 5.0, 3.0, 9.0});
    Eigen::VectorXd syn_y = vec({10.0, 1.0, 7.0, 14.0, 2.0, -3.0});
    const Eigen::VectorXi syn_p = ids({0, 1, 2, 0, 1, 2});

    partition_mean_correction(syn_y, syn_p, reduced, reduced_y, partition_ids);
    // Partition 0: kept mean 2, synthetic 10 and 14 move by -10.
    // Partition 1: one kept row at 5, synthetic 1 and 2 move by 3.5 and keep
    // their difference. Partition 2 has no kept row: unchanged.
    expect_values(syn_y, {0.0, 4.5, 7.0, 4.0, 5.5, -3.0});
}

TEST(PartitionMeanCorrection, RejectsInconsistentSizes) {
    const Eigen::VectorXi partition_ids = ids({0, 1, 0});
    Eigen::VectorXd syn_y = vec({1.0, 2.0});
    EXPECT_THROW(partition_mean_correction(syn_y, ids({0}), {0}, vec({1.0}), partition_ids),
                 std::invalid_argument);
    EXPECT_THROW(partition_mean_correction(syn_y, ids({0, 1}), {0, 1}, vec({1.0}), partition_ids),
                 std::invalid_argument);
    for (const std::int32_t bad : {3, -1}) {
        try {
            partition_mean_correction(syn_y, ids({0, 1}), {0, bad}, vec({1.0, 2.0}), partition_ids);
            FAIL() << "no exception for index " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(bad)), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("3 training rows"), std::string::npos) << e.what();
        }
    }
    expect_values(syn_y, {1.0, 2.0});
}

TEST(ResidualStumpCorrection, SixRowsSplitAtThreeAfterSortingByValueThenTarget) {
    // Partition 4 has 6 rows, partition 9 only 5, interleaved in row order.
    // In partition 4 four rows share x = 0; ordered by target they put 1, 2, 3
    // on the left (sum 6), not 5, 1, 3 as row order would.
    const Eigen::MatrixXd X_z = column({0, 7, 1, 0, 8, 0, 9, 0, 1, 10, 11});
    const Eigen::VectorXi part = ids({4, 9, 4, 4, 9, 4, 9, 4, 4, 9, 9});
    const Eigen::VectorXd t = vec({5, -50, 10, 1, 50, 3, -50, 2, 20, 50, -50});

    const Eigen::MatrixXd syn_z = column({0.0, -1.0, 0.5, 0.0, 0.0});
    const Eigen::VectorXi syn_p = ids({4, 4, 4, 9, 7});
    Eigen::VectorXd syn_y = Eigen::VectorXd::Constant(5, 100.0);
    residual_stump_correction(syn_y, syn_z, syn_p, X_z, part, t, 1.0);
    // Left 6 / (3 + 1) = 1.5 up to and including the threshold 0; right
    // (5 + 10 + 20) / 4. Partitions 9 (5 rows) and 7 (no rows) get nothing.
    expect_values(syn_y, {101.5, 101.5, 108.75, 100.0, 100.0});
}

TEST(ResidualStumpCorrection, FirstBestSplitWinsTies) {
    struct Case {
        const char* name;
        Eigen::MatrixXd X_z;
        std::vector<double> t;
        Eigen::MatrixXd syn_z;
        std::vector<double> want;
    };
    Eigen::MatrixXd same(6, 2);
    same << 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5;
    Eigen::MatrixXd better_second(6, 2);
    better_second << 0, 0, 1, 3, 2, 1, 3, 4, 4, 2, 5, 5;
    const std::vector<Case> cases = {
        // Equal scores in both columns: column 0 (x = 1 goes left, 0 / 4);
        // column 1 would send the row right (18 / 4).
        {"equal columns -> column 0", same, {0, 0, 0, 6, 6, 6}, (Eigen::MatrixXd(1, 2) << 1, 3).finished(),
         {0.0}},
        // Column 1 separates the targets; column 0 mixes them.
        {"better later column is used", better_second, {0, 6, 0, 6, 0, 6},
         (Eigen::MatrixXd(1, 2) << 1, 3).finished(), {4.5}},
        // k = 3 and k = 5 score 0.8 exactly; k = 3 wins, so x = 0 and x = 2
        // take 0 / 4 and x = 3 takes 2 / 6 (k = 5 would give 2 / 6 at x = 0).
        {"equal k -> smallest k", column({0, 1, 2, 3, 4, 5, 6, 7}), {0, 0, 0, 1, 1, 0, 0, 0},
         column({0, 2, 3}), {0.0, 0.0, 2.0 / 6.0}},
        // Six rows allow only k = 3, although k = 2 (or k = 4) would fit the
        // targets better: left 20 / 4 up to x = 2, right 0.
        {"six rows, k = 2 not allowed", column({0, 1, 2, 3, 4, 5}), {10, 10, 0, 0, 0, 0},
         column({1.5, 2, 2.5}), {5.0, 5.0, 0.0}},
        {"six rows, k = 4 not allowed", column({0, 1, 2, 3, 4, 5}), {0, 0, 0, 0, 10, 10},
         column({2, 3}), {0.0, 5.0}},
    };
    for (const Case& c : cases) {
        const Eigen::VectorXi part = Eigen::VectorXi::Constant(c.X_z.rows(), 2);
        const Eigen::VectorXi syn_p = Eigen::VectorXi::Constant(c.syn_z.rows(), 2);
        Eigen::VectorXd syn_y = Eigen::VectorXd::Zero(c.syn_z.rows());
        residual_stump_correction(syn_y, c.syn_z, syn_p, c.X_z, part, vec(c.t), 1.0);
        SCOPED_TRACE(c.name);
        expect_values(syn_y, c.want);
    }
}

TEST(ResidualStumpCorrection, NonFiniteValuesNeitherCrashNorSpread) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Partition 0: a NaN coordinate sorts after every number, so the left side
    // is x = 0, 1, 2 (targets 3, 5, 6). Partition 1: a NaN target makes every
    // score NaN, so it gets no stump.
    const Eigen::MatrixXd X_z = column({nan, 3, 0, 4, 1, 2, 0, 1, 2, 3, 4, 5});
    const Eigen::VectorXi part = ids({0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1});
    const Eigen::VectorXd t = vec({1, 2, 3, 4, 5, 6, 1, nan, 1, 1, 1, 1});
    const Eigen::MatrixXd syn_z = column({2.0, 2.5, 0.0});
    const Eigen::VectorXi syn_p = ids({0, 0, 1});
    Eigen::VectorXd syn_y = Eigen::VectorXd::Zero(3);
    residual_stump_correction(syn_y, syn_z, syn_p, X_z, part, t, 1.0);
    expect_values(syn_y, {14.0 / 4.0, 7.0 / 4.0, 0.0});
}

TEST(ResidualStumpCorrection, RejectsInconsistentSizes) {
    const Eigen::MatrixXd X_z = Eigen::MatrixXd::Zero(6, 2);
    const Eigen::VectorXi part = Eigen::VectorXi::Zero(6);
    const Eigen::VectorXd t = Eigen::VectorXd::Zero(6);
    const Eigen::MatrixXd syn_z = Eigen::MatrixXd::Zero(2, 2);
    const Eigen::VectorXi syn_p = Eigen::VectorXi::Zero(2);
    Eigen::VectorXd syn_y = Eigen::VectorXd::Zero(2);
    EXPECT_THROW(residual_stump_correction(syn_y, syn_z, Eigen::VectorXi::Zero(3), X_z, part, t, 1.0),
                 std::invalid_argument);
    EXPECT_THROW(residual_stump_correction(syn_y, Eigen::MatrixXd::Zero(3, 2), syn_p, X_z, part, t, 1.0),
                 std::invalid_argument);
    EXPECT_THROW(residual_stump_correction(syn_y, Eigen::MatrixXd::Zero(2, 3), syn_p, X_z, part, t, 1.0),
                 std::invalid_argument);
    EXPECT_THROW(residual_stump_correction(syn_y, syn_z, syn_p, X_z, Eigen::VectorXi::Zero(5), t, 1.0),
                 std::invalid_argument);
    try {
        residual_stump_correction(syn_y, syn_z, syn_p, X_z, part, Eigen::VectorXd::Zero(7), 1.0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("6"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("7"), std::string::npos) << e.what();
    }
}

}  // namespace
