// Soft targets of synthetic rows clipped into a classifier loss's domain:
// the rows before `from` (the kept real rows) never change, the others
// become probabilities (one output) or distributions across the classes.

#include <gtest/gtest.h>

#include <vector>

#include <Eigen/Core>

#include "ostrel/soft_targets.h"

namespace {

using ostrel::Columns;

Eigen::VectorXd vec(std::vector<double> v) {
    return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

TEST(SoftTargets, UnitClipLeavesTheKeptRowsAndClampsTheRest) {
    // Rows 0 and 1 are kept rows, even out of range (a weighted label) they stay.
    Eigen::VectorXd t = vec({1.25, -0.5, 1.7, -0.2, 0.4, 1.0, 0.0});
    ostrel::clip_to_unit(t, 2);
    const std::vector<double> want = {1.25, -0.5, 1.0, 0.0, 0.4, 1.0, 0.0};
    for (Eigen::Index r = 0; r < t.size(); ++r) EXPECT_EQ(t[r], want[static_cast<std::size_t>(r)]) << "row " << r;
}

TEST(SoftTargets, SimplexClipMakesEveryLaterRowADistribution) {
    // Per row the three classes' targets; row 0 is kept and stays as it is.
    struct Case {
        std::vector<double> row;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {{1.3, -0.1, -0.2}, {1.3, -0.1, -0.2}},  // row 0: kept
        {{0.2, 0.3, 0.5}, {0.2, 0.3, 0.5}},      // already a distribution
        {{1.2, -0.2, 0.0}, {1.0, 0.0, 0.0}},     // sums to 1, one negative entry
        {{0.6, 0.6, -0.2}, {0.5, 0.5, 0.0}},     // renormalised after clipping
        {{-0.1, -0.3, 0.0}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},  // nothing positive: uniform
    };
    Columns T(3, Eigen::VectorXd(static_cast<Eigen::Index>(cases.size())));
    for (std::size_t r = 0; r < cases.size(); ++r) {
        for (std::size_t k = 0; k < 3; ++k) T[k][static_cast<Eigen::Index>(r)] = cases[r].row[k];
    }
    ostrel::clip_to_simplex(T, 1);
    for (std::size_t r = 0; r < cases.size(); ++r) {
        double sum = 0.0;
        for (std::size_t k = 0; k < 3; ++k) {
            const double got = T[k][static_cast<Eigen::Index>(r)];
            EXPECT_DOUBLE_EQ(got, cases[r].want[k]) << "row " << r << ", class " << k;
            sum += got;
        }
        if (r > 0) EXPECT_DOUBLE_EQ(sum, 1.0) << "row " << r;
    }
}

}  // namespace
