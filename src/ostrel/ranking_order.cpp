#include "ostrel/ranking_order.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

namespace ostrel {

double label_gain(double label) { return std::exp2(label) - 1.0; }

double rank_discount(Eigen::Index position, int k) {
    if (position >= k) return 0.0;
    return 1.0 / std::log2(static_cast<double>(position) + 2.0);
}

double ideal_dcg(const double* labels, Eigen::Index n, int k) {
    std::vector<double> sorted(labels, labels + n);
    const Eigen::Index top = std::min<Eigen::Index>(n, k);
    std::partial_sort(sorted.begin(), sorted.begin() + top, sorted.end(), std::greater<double>());
    double dcg = 0.0;
    for (Eigen::Index r = 0; r < top; ++r) dcg += label_gain(sorted[static_cast<std::size_t>(r)]) * rank_discount(r, k);
    return dcg;
}

std::vector<TiedRun> ranked_runs(const double* F, const double* y, Eigen::Index n, int k, bool labels_split_ties,
                                 std::vector<Eigen::Index>& order) {
    order.resize(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    const auto same = [&](Eigen::Index a, Eigen::Index b) {
        return F[a] == F[b] && (!labels_split_ties || y[a] == y[b]);
    };
    // Rows a run holds are interchangeable, so an unstable sort is enough.
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
        if (F[a] != F[b]) return F[a] > F[b];
        return labels_split_ties && y[a] < y[b];
    });
    std::vector<TiedRun> runs;
    for (Eigen::Index start = 0; start < n;) {
        Eigen::Index stop = start + 1;
        while (stop < n && same(order[static_cast<std::size_t>(start)], order[static_cast<std::size_t>(stop)])) ++stop;
        double discount = 0.0;
        for (Eigen::Index r = start; r < std::min<Eigen::Index>(stop, k); ++r) discount += rank_discount(r, k);
        const Eigen::Index first = order[static_cast<std::size_t>(start)];
        runs.push_back({start, stop - start, F[first], y[first], discount / static_cast<double>(stop - start)});
        start = stop;
    }
    return runs;
}

}  // namespace ostrel
