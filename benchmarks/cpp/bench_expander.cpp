// Expander timings: prepare (4 threads) and generate (caller's thread) with
// the Epanechnikov generator, 50 partitions, n synthetic rows spread evenly.
// Prints the best of a few repetitions in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pelm/expander.h"
#include "pelm/pcg64.h"

namespace {

constexpr int kPartitions = 50;
constexpr int kThreads = 4;
constexpr int kRepeats = 5;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void run(int n, int d) {
    // The seed differs for each pair of sizes used here (n=5000, d=10 gives 655010) and is fixed,
    // so every run of the program times the same rows.
    pelm::Pcg64 rng(static_cast<std::uint64_t>(n) * 131 + static_cast<std::uint64_t>(d));
    pelm::NormalSource normals;
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = normals.next(rng);
    Eigen::VectorXi ids(n);
    // 7919 leaves 19 modulo 50 and shares no factor with 50, so any 50 consecutive rows visit each
    // partition once: rows 0, 1, 2, 3 go to 0, 19, 38, 7. With n = 5000 each partition gets
    // exactly 100 rows.
    for (int i = 0; i < n; ++i) ids(i) = static_cast<int>((static_cast<long long>(i) * 7919) % kPartitions);
    std::vector<std::int32_t> continuous(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) continuous[static_cast<std::size_t>(j)] = j;
    // The division is exact for both row counts in main, so the budgets sum to n. Another n would
    // lose its remainder, and the printed row count would then be too high.
    const Eigen::VectorXi budgets = Eigen::VectorXi::Constant(kPartitions, n / kPartitions);

    pelm::Expander e;
    double prepare_ms = 1e300, generate_ms = 1e300;
    double checksum = 0.0;
    // The same expander is prepared again in each repetition, and the generation seed runs from 42
    // to 46. Taking minima keeps a slow first pass out of the result.
    for (int rep = 0; rep < kRepeats; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        e.prepare(X, ids, continuous, {}, pelm::Epanechnikov, "auto", kThreads);
        prepare_ms = std::min(prepare_ms, ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        const Eigen::MatrixXd out = e.generate(budgets, 42 + rep);
        generate_ms = std::min(generate_ms, ms_since(t0));
        // Reading one generated value, printed at the end, keeps the result in use. It happens
        // after the clock is read, so it adds nothing to the timing.
        checksum += out(out.rows() - 1, d - 1);
    }
    std::printf("n=%6d d=%3d partitions=%d threads=%d: prepare %8.2f ms  generate(%d rows) %8.2f ms  [%.3g]\n",
                n, d, kPartitions, kThreads, prepare_ms, n, generate_ms, checksum);
    std::fflush(stdout);
}

}  // namespace

int main() {
    for (int n : {5000, 50000})
        for (int d : {10, 60}) run(n, d);
    return 0;
}
