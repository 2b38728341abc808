/*
 * Checks how a Binner turns numeric columns into bin edges, and values into bin codes, on small
 * inputs whose edges can be worked out by hand. The tests fit a column, compare the stored edges
 * exactly, then transform probe values against those edges, so fitting has to come first. Later
 * tests cover the distinct-value rule, refitting and refused input. The last one recomputes the
 * edges with a plain full sort and expects the same values, down to the sign of zero, for several
 * bin and thread counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "pelm/binner.h"
#include "pelm/parallel.h"

namespace {

using pelm::Binner;

Eigen::MatrixXd column(const std::vector<double>& values) {
    Eigen::MatrixXd X(static_cast<Eigen::Index>(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i) X(static_cast<Eigen::Index>(i), 0) = values[i];
    return X;
}

// Codes one value by wrapping it in a one-row, one-column matrix, so it works only on a binner
// fitted on a single column.
int code_of(const Binner& b, double x) { return b.transform(column({x}))(0, 0); }

Eigen::MatrixXd one_to_hundred() {
    std::vector<double> v;
    for (int i = 1; i <= 100; ++i) v.push_back(i);
    return column(v);
}

TEST(Binner, QuantileEdgesOfOneToHundred) {
    Binner b;
    const std::vector<bool> mask = b.fit(one_to_hundred(), 4);
    // The mask returned by fit has one entry per column, true where the column has at most two
    // distinct values.
    ASSERT_EQ(mask, std::vector<bool>{false});
    // Edges sit at ranks round(q / 4 * 99) of the sorted values: 0, 25 (from 24.75), 50 (from
    // 49.5), 74 (from 74.25) and 99. Counting from rank 0, these hold 1, 26, 51, 75 and 100.
    EXPECT_EQ(b.edges[0], (std::vector<double>{1, 26, 51, 75, 100}));
    EXPECT_EQ(b.n_bins, 4);
    // Interior edges open their bin; out-of-range values clamp.
    EXPECT_EQ(code_of(b, 26.0), 1);
    EXPECT_EQ(code_of(b, 25.9), 0);
    EXPECT_EQ(code_of(b, 100.0), 3);
    EXPECT_EQ(code_of(b, 1000.0), 3);
    EXPECT_EQ(code_of(b, -5.0), 0);
    EXPECT_EQ(code_of(b, 75.0), 3);
    // A threshold is the midpoint of its bin's two edges: (1 + 26) / 2 = 13.5 here and (75 + 100)
    // / 2 = 87.5 for the last bin.
    EXPECT_EQ(b.get_threshold(0, 0), 13.5);
    EXPECT_EQ(b.get_threshold(0, 3), 87.5);
    EXPECT_THROW(b.get_threshold(0, 4), std::out_of_range);
    EXPECT_THROW(b.get_threshold(0, -1), std::out_of_range);
}

TEST(Binner, BinaryAndConstantColumns) {
    Eigen::MatrixXd X(4, 2);
    // The comma initializer fills row by row, so column 0 is 0 1 0 1 and column 1 is 3 throughout.
    X << 0, 3, 1, 3, 0, 3, 1, 3;
    Binner b;
    EXPECT_EQ(b.fit(X, 32), (std::vector<bool>{true, true}));
    EXPECT_EQ(b.edges[0], (std::vector<double>{0, 1}));
    // A constant column also counts as binary and repeats its value as both edges. The midpoint is
    // then 3 itself, so only values above 3 code 1.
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
    // Two edges alone do not make a column binary: this one has four distinct values, and the flag
    // follows the values, not the edges left after collapsing.
    EXPECT_FALSE(b.is_binary[0]);
    EXPECT_EQ(b.edges[0], (std::vector<double>{0.0, 3e-16}));
}

TEST(Binner, DistinctRuleGivesEveryValueOfAFewValuedColumnItsOwnBin) {
    Binner b;
    // 14 14 14 15 15 17: the quantile rule leaves 15 and 17 in one bin.
    b.fit(column({14, 15, 14, 17, 15, 14}), 32);
    EXPECT_EQ(b.edges[0], (std::vector<double>{14, 15, 17}));
    b.fit(column({14, 15, 14, 17, 15, 14}), 32, pelm::BinRule::Distinct);
    const double top = std::nextafter(17.0, 100.0);
    // The extra edge just above 17 closes a bin that holds 17 alone. Without it 17 would be the
    // upper end of the bin that starts at 15.
    EXPECT_EQ(b.edges[0], (std::vector<double>{14, 15, 17, top}));
    EXPECT_TRUE(pelm::valid_column_edges(b.edges[0], false, 32));
    const pelm::BinCodes codes = b.transform(column({14, 15, 17, 16.9, 1e9, -1}));
    const std::vector<int> want{0, 1, 2, 1, 2, 0};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(codes(static_cast<Eigen::Index>(i), 0), want[i]) << i;
    // n_bins values still fit (n_bins + 1 edges); more values, and two-valued
    // columns, are cut as by the quantile rule.
    b.fit(column({1, 2, 3, 4}), 4, pelm::BinRule::Distinct);
    EXPECT_EQ(b.edges[0].size(), 5u);
    Binner q;
    q.fit(column({1, 2, 3, 4, 5}), 4);
    b.fit(column({1, 2, 3, 4, 5}), 4, pelm::BinRule::Distinct);
    // Five values would need six edges, one more than four bins allow, so both rules must agree.
    EXPECT_EQ(b.edges[0], q.edges[0]);
    b.fit(column({0, 1, 1}), 4, pelm::BinRule::Distinct);
    EXPECT_TRUE(b.is_binary[0]);
    // No finite double above the largest value: quantile edges.
    const double big = std::numeric_limits<double>::max();
    b.fit(column({1, 2, big}), 8, pelm::BinRule::Distinct);
    EXPECT_EQ(b.edges[0], (std::vector<double>{1, 2, big}));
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
    // A refused fit must leave the binner unfitted.
    EXPECT_FALSE(b.fitted);
    // 257 is just past the largest accepted bin count; 256 is accepted below.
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

namespace {

// The edges as the full sort defines them: order statistics of the sorted
// column at round(q / z * (n - 1)), z = min(distinct values, bins).
std::vector<double> sorted_edges(std::vector<double> v, int bins) {
    std::sort(v.begin(), v.end());
    std::size_t u = 1;
    // Counts the places where neighbours differ. -0.0 and 0.0 compare equal, so they count as one
    // value.
    for (std::size_t i = 1; i < v.size(); ++i) u += v[i] != v[i - 1] ? 1 : 0;
    if (u <= 2) return {v.front(), v.back()};
    const long z = std::min<long>(static_cast<long>(u), bins);
    std::vector<double> e;
    for (long q = 0; q <= z; ++q) {
        const double c = v[static_cast<std::size_t>(std::round(double(q) / double(z) * double(v.size() - 1)))];
        // Keeps edges strictly increasing: a candidate within 1e-15 of the last kept edge is
        // dropped, which is how ties at several ranks become one edge.
        if (e.empty() || c > e.back() + 1e-15) e.push_back(c);
    }
    // If everything collapsed into one edge, the column's two ends are used so that a bin still
    // exists.
    if (e.size() < 2) e = {v.front(), v.back()};
    return e;
}

TEST(Binner, SelectedQuantilesEqualTheSortedOnesOnAnyThreadCount) {
    // Columns of many values, with heavy ties at the quantile ranks, few
    // values, and signed zeros (which a selection could swap for each other).
    std::mt19937 rng(5);
    const Eigen::Index n = 5003;
    Eigen::MatrixXd X(n, 5);
    for (Eigen::Index i = 0; i < n; ++i) {
        X(i, 0) = std::uniform_real_distribution<double>(-3, 3)(rng);
        X(i, 1) = std::floor(std::uniform_real_distribution<double>(0, 70)(rng)) * 0.5;  // 140 values
        X(i, 2) = std::floor(std::uniform_real_distribution<double>(0, 40)(rng));        // 40 values
        X(i, 3) = i % 3 == 0 ? (i % 2 == 0 ? -0.0 : 0.0) : std::uniform_real_distribution<double>(-1, 1)(rng);
        // 4000 of 5003 rows tie at 1.5, above all the others. With 16 bins the ranks from 1251 up
        // land on the tie, leaving five edges.
        X(i, 4) = i < 4000 ? 1.5 : std::uniform_real_distribution<double>(0, 1)(rng);
    }
    for (int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        for (int bins : {16, 64, 255}) {
            Binner b;
            b.fit(X, bins);
            for (Eigen::Index j = 0; j < X.cols(); ++j) {
                const std::vector<double> expected =
                    sorted_edges(std::vector<double>(X.col(j).data(), X.col(j).data() + n), bins);
                // Stops the test on a size mismatch, because the loop below indexes both vectors
                // by the same k.
                ASSERT_EQ(b.edges[static_cast<std::size_t>(j)].size(), expected.size()) << j << " " << bins;
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    const double got = b.edges[static_cast<std::size_t>(j)][k];
                    // == treats -0.0 and 0.0 as equal, so the sign bit is compared separately.
                    EXPECT_TRUE(got == expected[k] && std::signbit(got) == std::signbit(expected[k]))
                        << "column " << j << " bins " << bins << " edge " << k;
                }
            }
        }
    }
    pelm::set_num_threads(0);
}

}  // namespace
