// The histogram kernels against their plain reference forms, bit for bit, and
// the reference against sums worked out by hand; the bins without squares
// also subtract: a parent's minus one child's are the other child's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <string>
#include <vector>

#include "pelm/gradient_histogram.h"
#include "pelm/node_histogram.h"
#include "pelm/pcg64.h"

namespace {

using pelm::HistBin;
using pelm::kHistStride;
using pelm::NodeRows;
using pelm::WeightedHistBin;

// Rows with codes in [0, bins) per column, targets spanning many magnitudes
// (so that any change in the order of additions changes the rounding), and
// weights with zeros among them; the node holds some of the rows.
struct Node {
    pelm::BinCodes codes;
    std::vector<std::int32_t> rows;
    std::vector<double> y, w;
    NodeRows view(bool weighted) const {
        return NodeRows{rows.data(), rows.size(), y.data(), weighted ? w.data() : nullptr};
    }
};

Node random_node(int n, int c, int bins, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Node node;
    node.codes.resize(n, c);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < c; ++k) node.codes(i, k) = static_cast<std::uint8_t>(rng.next_u64() % bins);
    // Every other stretch of rows, in increasing order, as a tree node holds them.
    for (int i = 0; i < n; ++i)
        if ((i / 7) % 3 != 1) node.rows.push_back(i);
    for (int i = 0; i < n; ++i) {
        const double scale = static_cast<double>(std::uint64_t{1} << (rng.next_u64() % 40));
        node.y.push_back(rng.uniform(-1.0, 1.0) * scale);
        node.w.push_back(i % 5 == 0 ? 0.0 : rng.uniform(0.0, 3.0));
    }
    return node;
}

// Both families of kernels (with and without squares) under one name.
template <typename Bin>
void kernel(const NodeRows& v, const pelm::BinCodes& codes, std::size_t kb, std::size_t ke, Bin* h, Bin* t = nullptr) {
    if constexpr (std::is_same_v<Bin, pelm::GradBin> || std::is_same_v<Bin, pelm::WeightedGradBin>) {
        pelm::accumulate_gradient_histograms(v, codes, kb, ke, h, t);
    } else {
        pelm::accumulate_histograms(v, codes, kb, ke, h, t);
    }
}

template <typename Bin>
void reference(const NodeRows& v, const pelm::BinCodes& codes, std::size_t kb, std::size_t ke, Bin* h,
               Bin* t = nullptr) {
    if constexpr (std::is_same_v<Bin, pelm::GradBin> || std::is_same_v<Bin, pelm::WeightedGradBin>) {
        pelm::accumulate_gradient_histograms_reference(v, codes, kb, ke, h, t);
    } else {
        pelm::accumulate_histograms_reference(v, codes, kb, ke, h, t);
    }
}

template <typename Bin>
bool same_bits(const std::vector<Bin>& a, const std::vector<Bin>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Bin)) == 0;
}

template <typename Bin>
void expect_kernel_matches_reference(const Node& node, bool weighted, const std::string& what) {
    const std::size_t c = static_cast<std::size_t>(node.codes.cols());
    const NodeRows view = node.view(weighted);
    std::vector<Bin> expected(c * kHistStride, Bin{});
    std::vector<Bin> expected_total(1, Bin{});
    reference<Bin>(view, node.codes, 0, c, expected.data(), expected_total.data());

    // The whole block at once (with the node's totals), and feature blocks of
    // every split point: the blocks' slots are disjoint and each gets the
    // same sums.
    std::vector<Bin> whole(c * kHistStride, Bin{});
    std::vector<Bin> total(1, Bin{});
    kernel<Bin>(view, node.codes, 0, c, whole.data(), total.data());
    EXPECT_TRUE(same_bits(whole, expected)) << what;
    EXPECT_TRUE(same_bits(total, expected_total)) << what;
    EXPECT_EQ(static_cast<std::int64_t>(total[0].count), static_cast<std::int64_t>(node.rows.size())) << what;
    for (std::size_t cut = 1; cut < c; ++cut) {
        std::vector<Bin> blocks(c * kHistStride, Bin{});
        kernel<Bin>(view, node.codes, cut, c, blocks.data());
        kernel<Bin>(view, node.codes, 0, cut, blocks.data());
        EXPECT_TRUE(same_bits(blocks, expected)) << what << ", cut at " << cut;
    }
}

// Every unit-row kernel this processor can run, whole and in feature blocks.
void expect_unit_kernels_match_reference(const Node& node, const std::string& what) {
    const std::size_t c = static_cast<std::size_t>(node.codes.cols());
    const NodeRows view = node.view(false);
    std::vector<HistBin> reference(c * kHistStride, HistBin{});
    HistBin reference_total{};
    pelm::accumulate_histograms_reference(view, node.codes, 0, c, reference.data(), &reference_total);
    for (const auto kernel : {pelm::HistogramKernel::Portable, pelm::HistogramKernel::Avx}) {
        if (!pelm::histogram_kernel_available(kernel)) continue;
        const std::string name = what + (kernel == pelm::HistogramKernel::Avx ? ", avx" : ", portable");
        std::vector<HistBin> whole(c * kHistStride, HistBin{});
        HistBin total{};
        pelm::accumulate_histograms_with(kernel, view, node.codes, 0, c, whole.data(), &total);
        EXPECT_TRUE(same_bits(whole, reference)) << name;
        EXPECT_EQ(std::memcmp(&total, &reference_total, sizeof total), 0) << name;
        const std::size_t cut = c / 2;
        std::vector<HistBin> blocks(c * kHistStride, HistBin{});
        pelm::accumulate_histograms_with(kernel, view, node.codes, cut, c, blocks.data());
        pelm::accumulate_histograms_with(kernel, view, node.codes, 0, cut, blocks.data());
        EXPECT_TRUE(same_bits(blocks, reference)) << name << ", cut at " << cut;
    }
}

TEST(NodeHistogram, KernelsEqualTheReferenceBitForBit) {
    // Feature counts around the four-feature step, and bins up to the full byte.
    for (const int c : {1, 4, 7, 9}) {
        for (const int bins : {2, 64, 256}) {
            const Node node = random_node(600, c, bins, 100 + static_cast<std::uint64_t>(c * bins));
            const std::string what = std::to_string(c) + " features, " + std::to_string(bins) + " bins";
            expect_kernel_matches_reference<HistBin>(node, false, what);
            expect_unit_kernels_match_reference(node, what);
            expect_kernel_matches_reference<WeightedHistBin>(node, true, what + ", weighted");
            expect_kernel_matches_reference<pelm::GradBin>(node, false, what + ", no squares");
            expect_kernel_matches_reference<pelm::WeightedGradBin>(node, true, what + ", no squares, weighted");
        }
    }
}

// A node's rows split in two: the parent's histograms minus one side's give
// the other side's, with exact counts and sums within rounding; adding the
// two sides' gives the parent's counts back.
template <typename Bin>
void expect_sibling_by_subtraction(const Node& parent, bool weighted) {
    const std::size_t c = static_cast<std::size_t>(parent.codes.cols());
    const std::size_t slots = c * kHistStride;
    Node left = parent, right = parent;
    left.rows.clear();
    right.rows.clear();
    for (const std::int32_t r : parent.rows) (r % 3 == 0 ? left : right).rows.push_back(r);
    std::vector<Bin> p(slots, Bin{}), l(slots, Bin{}), r(slots, Bin{}), derived(slots, Bin{});
    kernel<Bin>(parent.view(weighted), parent.codes, 0, c, p.data());
    kernel<Bin>(left.view(weighted), parent.codes, 0, c, l.data());
    kernel<Bin>(right.view(weighted), parent.codes, 0, c, r.data());
    pelm::subtract_histograms(p.data(), l.data(), derived.data(), slots);
    double scale = 0.0;
    for (const std::int32_t row : parent.rows) scale += std::abs(parent.y[static_cast<std::size_t>(row)]) * 3.0;
    for (std::size_t i = 0; i < slots; ++i) {
        EXPECT_EQ(derived[i].count, r[i].count) << i;
        EXPECT_NEAR(derived[i].sum, r[i].sum, 1e-12 * scale) << i;
        if constexpr (std::is_same_v<Bin, pelm::WeightedGradBin>) {
            EXPECT_EQ(derived[i].positive, r[i].positive) << i;
            EXPECT_NEAR(derived[i].weight, r[i].weight, 1e-12 * parent.rows.size() * 3.0) << i;
        }
    }
    pelm::add_histograms(l.data(), r.data(), slots);
    for (std::size_t i = 0; i < slots; ++i) EXPECT_EQ(l[i].count, p[i].count) << i;
}

TEST(NodeHistogram, SiblingHistogramsBySubtraction) {
    Node node = random_node(900, 5, 64, 77);
    for (double& v : node.y) v = std::fmod(v, 10.0);  // one scale: differences stay near the sums
    expect_sibling_by_subtraction<pelm::GradBin>(node, false);
    expect_sibling_by_subtraction<pelm::WeightedGradBin>(node, true);
}

TEST(NodeHistogram, KernelsAddToSlotsInRowOrder) {
    // Two features over rows 0, 2, 3 of four (row 1 is not in the node).
    Node node;
    node.codes.resize(4, 2);
    node.codes << 1, 0,  //
        0, 0,            //
        1, 1,            //
        0, 1;
    node.rows = {0, 2, 3};
    // 1e16 + 1 rounds back to 1e16: the slot holds the rounded row-order sum.
    // Row 1's target and weight would show in any slot it reached.
    node.y = {1e16, 7.0, 1.0, -3.0};
    node.w = {2.0, 5.0, 0.0, 0.5};
    for (const int form : {0, 1, 2}) {  // default kernel, reference, portable kernel
        std::vector<HistBin> h(2 * kHistStride, HistBin{});
        std::vector<WeightedHistBin> wh(2 * kHistStride, WeightedHistBin{});
        HistBin total{};
        WeightedHistBin weighted_total{};
        if (form == 1) {
            pelm::accumulate_histograms_reference(node.view(false), node.codes, 0, 2, h.data(), &total);
            pelm::accumulate_histograms_reference(node.view(true), node.codes, 0, 2, wh.data(), &weighted_total);
        } else if (form == 2) {
            pelm::accumulate_histograms_with(pelm::HistogramKernel::Portable, node.view(false), node.codes, 0, 2,
                                             h.data(), &total);
            pelm::accumulate_histograms(node.view(true), node.codes, 0, 2, wh.data(), &weighted_total);
        } else {
            pelm::accumulate_histograms(node.view(false), node.codes, 0, 2, h.data(), &total);
            pelm::accumulate_histograms(node.view(true), node.codes, 0, 2, wh.data(), &weighted_total);
        }
        // The node's totals: rows 0, 2, 3 in that order.
        EXPECT_EQ(total.sum, 1e16 + 1.0 - 3.0);
        EXPECT_EQ(total.count, 3);
        EXPECT_EQ(weighted_total.sum, 2e16 + 0.0 - 1.5);
        EXPECT_EQ(weighted_total.weight, 2.5);
        EXPECT_EQ(weighted_total.positive, 2);
        // Feature 0: code 1 holds rows 0 and 2, code 0 row 3.
        EXPECT_EQ(h[1].sum, 1e16 + 1.0);
        EXPECT_EQ(h[1].sq, 1e32 + 1.0);
        EXPECT_EQ(h[1].count, 2);
        EXPECT_EQ(h[0].sum, -3.0);
        EXPECT_EQ(h[0].sq, 9.0);
        EXPECT_EQ(h[0].count, 1);
        // Feature 1: code 0 holds row 0, code 1 rows 2 and 3.
        EXPECT_EQ(h[kHistStride + 0].count, 1);
        EXPECT_EQ(h[kHistStride + 1].sum, -2.0);
        EXPECT_EQ(h[kHistStride + 1].sq, 10.0);
        EXPECT_EQ(h[kHistStride + 1].count, 2);
        // Weighted: row 2 has weight 0, so it counts as a row but not as positive.
        EXPECT_EQ(wh[1].sum, 2e16);
        EXPECT_EQ(wh[1].sq, 2e32);
        EXPECT_EQ(wh[1].weight, 2.0);
        EXPECT_EQ(wh[1].count, 2);
        EXPECT_EQ(wh[1].positive, 1);
        EXPECT_EQ(wh[kHistStride + 1].sum, -1.5);
        EXPECT_EQ(wh[kHistStride + 1].sq, 4.5);
        EXPECT_EQ(wh[kHistStride + 1].weight, 0.5);
        EXPECT_EQ(wh[kHistStride + 1].count, 2);
        EXPECT_EQ(wh[kHistStride + 1].positive, 1);
        // Slots no row reaches stay untouched.
        EXPECT_EQ(h[2].count, 0);
        EXPECT_EQ(wh[kHistStride + 2].count, 0);
    }
}

}  // namespace
