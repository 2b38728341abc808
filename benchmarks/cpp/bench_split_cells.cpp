// The data-parallel fit's histogram pass on one worker's rows: n rows of d
// columns coded into 64 bins, pseudo-residuals of normal spread. Three
// levels: the root (every row added), a level whose computed child holds
// about half the rows, and the same after moving the rows by a split in the
// same pass. Prints the best of a few repetitions, in ns per row and column
// visited, with a checksum of the counts.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "distributed/level_tree.h"
#include "distributed/split_cells.h"
#include "pelm/pcg64.h"

namespace {

using ostrel::distributed::LevelDecisions;
using ostrel::distributed::LevelHistograms;

constexpr int kRepeats = 7;
constexpr int kSlots = 64;

double ns_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

template <typename Pass>
void report(const char* what, std::size_t cells, Pass pass) {
    double best = 1e300;
    long long checksum = 0;
    for (int rep = 0; rep < kRepeats; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        const LevelHistograms h = pass();
        best = std::min(best, ns_since(t0));
        checksum = 0;
        for (const auto c : h.counts) checksum += c;
    }
    std::printf("%-34s %6.2f ns per row and column   (rows counted %lld)\n", what, best / static_cast<double>(cells),
                checksum);
}

void run(int n, int d) {
    pelm::Pcg64 rng(7);
    pelm::NormalSource normals;
    pelm::BinCodes codes(n, d);
    for (Eigen::Index i = 0; i < codes.size(); ++i) codes.data()[i] = static_cast<std::uint8_t>(rng.next_u64() % kSlots);
    Eigen::VectorXd g(n);
    for (int i = 0; i < n; ++i) g[i] = normals.next(rng);
    const ostrel::distributed::SplitRange range = ostrel::distributed::range_of_values(g);
    const Eigen::Map<const pelm::BinCodes> view(codes.data(), n, d);
    const std::size_t visited = static_cast<std::size_t>(n) * static_cast<std::size_t>(d);
    std::printf("n = %d rows, d = %d columns, %d bins\n", n, d, kSlots);

    std::vector<std::int32_t> root(static_cast<std::size_t>(n), 0);
    const std::vector<std::int32_t> only_root{0};
    report("root: every row", visited, [&] {
        LevelHistograms h;
        ostrel::distributed::split_cell_sums(view, root.data(), g.data(), only_root.data(), 1, kSlots, range, h);
        return h;
    });

    // A split of the root on column 0 at bin 31: the left child (about half
    // the rows) is computed, the right one is not.
    std::vector<std::int32_t> children(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) children[static_cast<std::size_t>(i)] = codes(i, 0) > 31 ? 1 : 0;
    const std::vector<std::int32_t> left_only{0, -1};
    report("one child of two", visited, [&] {
        LevelHistograms h;
        ostrel::distributed::split_cell_sums(view, children.data(), g.data(), left_only.data(), 1, kSlots, range, h);
        return h;
    });

    LevelDecisions split;
    split.feature = {0};
    split.bin = {31};
    split.left = {0};
    split.leaf = {-1};
    split.value = {0.0};
    std::vector<std::int32_t> leaf(static_cast<std::size_t>(n), -1);
    Eigen::VectorXd F = Eigen::VectorXd::Zero(n);
    report("one child of two, rows moved first", visited, [&] {
        std::fill(root.begin(), root.end(), 0);
        const ostrel::distributed::RowMover move(split, codes.data(), static_cast<std::size_t>(d), leaf.data(),
                                                 F.data(), 0.1);
        LevelHistograms h;
        ostrel::distributed::moved_split_cell_sums(view, root.data(), move, g.data(), left_only.data(), 1, kSlots,
                                                   range, h);
        return h;
    });
}

}  // namespace

int main() {
    run(500000, 20);
    return 0;
}
