// Searching many nodes at once must give every node exactly the split a
// search of that node alone gives, at any thread count: nodes of very
// different sizes (cut into feature blocks or not), empty nodes, weighted
// rows, both split strategies.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pelm/batch_split_search.h"
#include "pelm/parallel.h"
#include "pelm/pcg64.h"
#include "pelm/split_search.h"

namespace {

struct Data {
    pelm::BinCodes codes;
    std::vector<double> y, w;
    std::vector<std::int32_t> features;
    std::vector<std::vector<double>> edges;
    std::vector<std::int32_t> rows;  // node j holds rows[begin_j, end_j)
};

// n rows, c features with `bins` bins each; targets of many magnitudes so a
// changed order of additions would change the rounding.
Data make_data(int n, int c, int bins, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Data d;
    d.codes.resize(n, c);
    for (int k = 0; k < c; ++k) {
        d.features.push_back(k);
        std::vector<double> e;
        for (int b = 0; b <= bins; ++b) e.push_back(static_cast<double>(b));
        d.edges.push_back(e);
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < c; ++k) d.codes(i, k) = static_cast<std::uint8_t>(rng.next_u64() % bins);
        const double scale = static_cast<double>(std::uint64_t{1} << (rng.next_u64() % 30));
        d.y.push_back(rng.uniform(-1.0, 1.0) * scale + (d.codes(i, 0) < bins / 3 ? 5.0 : 0.0));
        d.w.push_back(i % 7 == 0 ? 0.0 : rng.uniform(0.0, 2.0));
        d.rows.push_back(i);
    }
    return d;
}

bool same(const pelm::SplitCandidate& a, const pelm::SplitCandidate& b) {
    return a.found == b.found && a.feature == b.feature && a.bin == b.bin && a.threshold == b.threshold &&
           a.is_binary == b.is_binary && (a.gain == b.gain || (a.gain != a.gain && b.gain != b.gain));
}

TEST(BatchSplitSearch, EveryNodeGetsItsOwnSearchResultAtAnyThreadCount) {
    // Node sizes: one large node (cut into feature blocks), uneven ones,
    // tiny and empty ones.
    const std::vector<std::vector<int>> layouts = {{60000}, {30000, 30000}, {50000, 6000, 0, 3, 900}, {7, 0, 12}};
    for (const int c : {1, 5, 20}) {
        const Data d = make_data(61000, c, 64, 7 + static_cast<std::uint64_t>(c));
        for (const auto& sizes : layouts) {
            for (const bool weighted : {false, true}) {
                for (const auto strategy : {pelm::BestSplit, pelm::RandomPerFeature}) {
                    std::vector<pelm::NodeSearch> nodes;
                    std::size_t begin = 0;
                    for (std::size_t j = 0; j < sizes.size(); ++j) {
                        pelm::NodeSearch ns;
                        ns.rows = pelm::NodeRows{d.rows.data() + begin, static_cast<std::size_t>(sizes[j]),
                                                 d.y.data(), weighted ? d.w.data() : nullptr};
                        ns.seed = 1000 + j;
                        nodes.push_back(ns);
                        begin += static_cast<std::size_t>(sizes[j]);
                    }
                    std::vector<pelm::SplitCandidate> alone;
                    pelm::set_num_threads(1);
                    for (const pelm::NodeSearch& ns : nodes) {
                        pelm::SplitScratch scratch;
                        alone.push_back(pelm::continuous_split_search(ns.rows, d.codes, d.features, d.edges, 5,
                                                                      strategy, ns.seed, scratch));
                    }
                    for (const int threads : {1, 2, 4}) {
                        pelm::set_num_threads(threads);
                        pelm::BatchSplitSearch batch;
                        std::vector<pelm::NodeSearch> run = nodes;
                        batch.run(run, d.codes, d.features, d.edges, 5, strategy);
                        for (std::size_t j = 0; j < run.size(); ++j) {
                            EXPECT_TRUE(same(run[j].result, alone[j]))
                                << c << " features, node " << j << " of " << sizes.size()
                                << (weighted ? ", weighted" : "") << ", " << threads << " threads";
                        }
                        // A second run on the same object reuses its buffers.
                        batch.run(run, d.codes, d.features, d.edges, 5, strategy);
                        for (std::size_t j = 0; j < run.size(); ++j) EXPECT_TRUE(same(run[j].result, alone[j]));
                    }
                }
            }
        }
    }
    pelm::set_num_threads(0);
    // The large layouts must have found splits, or the comparison says little.
    const Data d = make_data(61000, 5, 64, 12);
    pelm::SplitScratch scratch;
    EXPECT_TRUE(pelm::continuous_split_search(pelm::NodeRows{d.rows.data(), 60000, d.y.data(), nullptr}, d.codes,
                                              d.features, d.edges, 5, pelm::BestSplit, 1, scratch)
                    .found);
}

TEST(BatchSplitSearch, NoFeaturesFindsNothing) {
    const Data d = make_data(100, 3, 8, 3);
    std::vector<pelm::NodeSearch> nodes(2);
    nodes[0].rows = pelm::NodeRows{d.rows.data(), 100, d.y.data(), nullptr};
    nodes[0].result.found = true;
    pelm::BatchSplitSearch batch;
    batch.run(nodes, pelm::BinCodes(100, 0), {}, {}, 1, pelm::BestSplit);
    EXPECT_FALSE(nodes[0].result.found);
    EXPECT_FALSE(nodes[1].result.found);
}

}  // namespace
