/*
 * Checks the whitener's contract: fit stores a mean and a scale per column plus the categorical
 * mask, transform subtracts the mean and divides by the scale, and inverse_transform reverses
 * that. Each test builds its own whitener and small matrix, so no state passes between tests. The
 * failure cases pin exception types and message text, and those that refit also require the
 * earlier fit to survive a rejected call.
 */
#include <gtest/gtest.h>

#include <string>

#include <Eigen/Dense>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "pelm/whitener.h"

namespace {

TEST(Whitener, StandardisesWithPopulationSpread) {
    Eigen::MatrixXd X(4, 2);
    X << 1, 7, 2, 7, 3, 7, 4, 7;
    // Column 0 has mean 2.5 and squared deviations summing to 5. Dividing by 4 rows gives 1.25,
    // whereas the sample formula would divide by 3 and fail the check.
    pelm::Whitener w;
    w.fit(X, {false, true});
    EXPECT_TRUE(w.fitted);
    EXPECT_DOUBLE_EQ(w.means(0), 2.5);
    EXPECT_DOUBLE_EQ(w.scales(0), std::sqrt(1.25));
    EXPECT_EQ(w.cat_mask, (std::vector<bool>{false, true}));

    // The categorical flag does not exempt a column: column 1 is constant, so
    // its scale is 1 and it is only centred.
    EXPECT_DOUBLE_EQ(w.scales(1), 1.0);
    Eigen::MatrixXd probe(2, 2);
    probe << 2.5, 7.0, 1.0, 8.0;
    const Eigen::MatrixXd Z = w.transform(probe);
    EXPECT_DOUBLE_EQ(Z(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(Z(1, 0), -1.5 / std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(Z(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(Z(1, 1), 1.0);

    const Eigen::MatrixXd Zx = w.transform(X);
    for (Eigen::Index j = 0; j < 2; ++j) EXPECT_NEAR(Zx.col(j).mean(), 0.0, 1e-15);
    // The transformed mean is zero, so the mean square is the population variance, which must be
    // 1.
    EXPECT_NEAR(Zx.col(0).squaredNorm() / 4.0, 1.0, 1e-15);
}

TEST(Whitener, SpreadFloorIsStrictlyBelowOneHundredMillionth) {
    // Columns {c - s, c + s} have population spread exactly s.
    Eigen::MatrixXd X(2, 2);
    // The stream fills row by row, so column 0 is {-5e-9, 5e-9} and column 1 is {-2e-8, 2e-8}.
    // Spread 5e-9 is replaced by 1, while 2e-8 is kept as it is.
    X << -5e-9, -2e-8, 5e-9, 2e-8;
    pelm::Whitener w;
    w.fit(X, {false, false});
    EXPECT_EQ(w.scales(0), 1.0);
    EXPECT_DOUBLE_EQ(w.scales(1), 2e-8);
}

TEST(Whitener, InverseTransformUndoesTransform) {
    Eigen::MatrixXd X(5, 3);
    // The third column is constant, so it becomes zeros and must come back as 3 from the mean
    // alone.
    X << 1.5, -200, 3, 2.25, 1e3, 3, -7, 0.001, 3, 0, 42, 3, 11, -3, 3;
    pelm::Whitener w;
    w.fit(X, std::vector<bool>(3, false));
    const Eigen::MatrixXd back = w.inverse_transform(w.transform(X));
    // The tolerance grows with the entry: about 1e-9 for 1000, but 1e-12 for 0.
    for (Eigen::Index i = 0; i < X.rows(); ++i)
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            EXPECT_NEAR(back(i, j), X(i, j), 1e-12 * (1.0 + std::abs(X(i, j))));
}

TEST(Whitener, RejectsWrongMaskAndKeepsPreviousFit) {
    Eigen::MatrixXd X(3, 2);
    X << 1, 2, 3, 4, 5, 6;
    pelm::Whitener w;
    w.fit(X, {false, true});
    const Eigen::VectorXd means = w.means, scales = w.scales;

    // Scaling by 10 makes a partial overwrite visible: the first mean would move from 3 to 30.
    Eigen::MatrixXd other = X * 10.0;
    try {
        w.fit(other, {false});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cat_mask size must match X columns");
    }
    EXPECT_EQ(w.means, means);
    EXPECT_EQ(w.scales, scales);
    EXPECT_EQ(w.cat_mask, (std::vector<bool>{false, true}));
}

TEST(Whitener, TransformsNeedAFit) {
    pelm::Whitener w;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(2, 2);
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                (void)w.transform(X);
            else
                (void)w.inverse_transform(X);
            // FAIL returns from the test, so a missing throw in transform also skips the
            // inverse_transform pass.
            FAIL() << "expected std::runtime_error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Whitener not fitted");
        }
    }
}

TEST(Whitener, TransformsRejectADifferentColumnCount) {
    pelm::Whitener w;
    w.fit(Eigen::MatrixXd::Ones(3, 2), {false, false});
    // Three columns is one too many and one column is one too few for the two-column fit.
    EXPECT_THROW((void)w.transform(Eigen::MatrixXd::Ones(3, 3)), std::invalid_argument);
    EXPECT_THROW((void)w.inverse_transform(Eigen::MatrixXd::Ones(3, 1)), std::invalid_argument);
}

TEST(Whitener, ColumnsTooLargeToStandardiseAreNamed) {
    // Finite values whose sum or squares overflow: the error names the column
    // and the fitted state is kept.
    Eigen::MatrixXd X(3, 3);
    // Column 1 overflows while summing, since 1e308 + 1.5e308 exceeds the double range. Column 2
    // sums to 0, so only its squares overflow.
    X << 1, 1e308, -1.7e308,
         2, 1.5e308, 1.7e308,
         3, 1.2e308, 0;
    pelm::Whitener w;
    w.fit(Eigen::MatrixXd::Ones(2, 3), {false, false, false});
    for (const int bad : {1, 2}) {
        Eigen::MatrixXd M = X;
        // For bad = 1 this clears column 2, and for bad = 2 column 1.
        M.col(3 - bad).setZero();  // only `bad` overflows
        try {
            w.fit(M, {false, false, false});
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("column " + std::to_string(bad) + " are too large to standardise"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(w.means, Eigen::VectorXd::Ones(3));
    }
}

}  // namespace
