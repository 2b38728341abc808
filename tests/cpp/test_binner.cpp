#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "pelm/binner.h"

namespace {

using pelm::Binner;

Eigen::MatrixXd column(const std::vector<double>& values) {
    Eigen::MatrixXd X(static_cast<Eigen::Index>(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i) X(static_cast<Eigen::Index>(i), 0) = values[i];
    return X;
}

int code_of(const Binner& b, double x) { return b.transform(column({x}))(0, 0); }

Eigen::MatrixXd one_to_hundred() {
    std::vector<double> v;
    for (int i = 1; i <= 100; ++i) v.push_back(i);
    return column(v);
}

TEST(Binner, QuantileEdgesOfOneToHundred) {
    Binner b;
    const std::vector<bool> mask = b.fit(one_to_hundred(), 4);
    ASSERT_EQ(mask, std::vector<bool>{false});
    EXPECT_EQ(b.edges[0], (std::vector<double>{1, 26, 51, 75, 100}));
    EXPECT_EQ(b.n_bins, 4);
    // Interior edges open their bin; out-of-range values clamp.
    EXPECT_EQ(code_of(b, 26.0), 1);
    EXPECT_EQ(code_of(b, 25.9), 0);
    EXPECT_EQ(code_of(b, 100.0), 3);
    EXPECT_EQ(code_of(b, 1000.0), 3);
    EXPECT_EQ(code_of(b, -5.0), 0);
    EXPECT_EQ(code_of(b, 75.0), 3);
    EXPECT_EQ(b.get_threshold(0, 0), 13.5);
    EXPECT_EQ(b.get_threshold(0, 3), 87.5);
    EXPECT_THROW(b.get_threshold(0, 4), std::out_of_range);
    EXPECT_THROW(b.get_threshold(0, -1), std::out_of_range);
}

TEST(Binner, BinaryAndConstantColumns) {
    Eigen::MatrixXd X(4, 2);
    X << 0, 3, 1, 3, 0, 3, 1, 3;
    Binner b;
    EXPECT_EQ(b.fit(X, 32), (std::vector<bool>{true, true}));
    EXPECT_EQ(b.edges[0], (std::vector<double>{0, 1}));
    EXPECT_EQ(b.edges[1], (std::vector<double>{3, 3}));
    Eigen::MatrixXd probe(4, 2);
    probe << 0.4, 3.0, 0.6, 3.1, 0.5, 2.9, 1.0, 3.0;
    const pelm::BinCodes codes = b.transform(probe);
    // Strictly above the midpoint codes 1.
    EXPECT_EQ(codes(0, 0), 0);
    EXPECT_EQ(codes(1, 0), 1);
    EXPECT_EQ(codes(2, 0), 0);
    EXPECT_EQ(codes(3, 0), 1);
    EXPECT_EQ(codes(0, 1), 0);
    EXPECT_EQ(codes(1, 1), 1);
    EXPECT_EQ(codes(2, 1), 0);
}

TEST(Binner, TiedColumnsGetFewerBins) {
    Binner b;
    // Three distinct values, Z = 3: ranks 0, 2, 3, 5 of 1 1 2 2 3 3 give 1 2 2 3,
    // and the repeated 2 collapses.
    b.fit(column({3, 1, 2, 1, 2, 3}), 32);
    EXPECT_FALSE(b.is_binary[0]);
    EXPECT_EQ(b.edges[0], (std::vector<double>{1, 2, 3}));
    // Values closer than the absolute tolerance collapse to one edge.
    b.fit(column({0.0, 1e-16, 2e-16, 3e-16}), 4);
    EXPECT_FALSE(b.is_binary[0]);
    EXPECT_EQ(b.edges[0], (std::vector<double>{0.0, 3e-16}));
}

TEST(Binner, CodesAreRowMajorAndRefitReplacesEverything) {
    Eigen::MatrixXd X(5, 3);
    X << 1, 0, 10, 2, 1, 20, 3, 0, 30, 4, 1, 40, 5, 0, 50;
    Binner b;
    b.fit(X, 2);
    const pelm::BinCodes codes = b.transform(X);
    ASSERT_EQ(codes.rows(), 5);
    ASSERT_EQ(codes.cols(), 3);
    // Row i's codes are contiguous.
    EXPECT_EQ(codes.data()[1 * 3 + 1], codes(1, 1));
    EXPECT_EQ(codes(1, 1), 1);
    EXPECT_EQ(b.edges[0], (std::vector<double>{1, 3, 5}));
    b.fit(column({0, 1}), 8);
    EXPECT_EQ(b.edges.size(), 1u);
    EXPECT_EQ(b.is_binary, std::vector<bool>{true});
}

TEST(Binner, Errors) {
    Binner b;
    EXPECT_THROW(b.transform(column({1})), std::runtime_error);
    EXPECT_THROW(b.get_threshold(0, 0), std::runtime_error);
    try {
        b.fit(column({1, 2}), 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "n_bins must be >= 2");
    }
    EXPECT_FALSE(b.fitted);
    EXPECT_THROW(b.fit(column({1, 2}), 257), std::invalid_argument);
    EXPECT_THROW(b.fit(Eigen::MatrixXd(0, 2), 4), std::invalid_argument);
    EXPECT_THROW(b.fit(column({1, std::nan(""), 2}), 4), std::invalid_argument);
    EXPECT_FALSE(b.fitted);
    b.fit(one_to_hundred(), 256);
    EXPECT_THROW(b.transform(Eigen::MatrixXd(2, 2)), std::invalid_argument);
    // NaN codes are still in range.
    EXPECT_LE(code_of(b, std::numeric_limits<double>::quiet_NaN()), 98);
}

}  // namespace
