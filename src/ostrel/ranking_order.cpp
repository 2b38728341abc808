/*
 * Ranks one query at a time. ideal_dcg sorts a copy of the labels for the best reachable sum,
 * while ranked_runs sorts the rows by score and cuts them into runs that carry one averaged
 * discount. Both work in the caller's scratch but in different buffers, so an ideal_dcg call
 * leaves the last order and runs intact. Two threads must not share one scratch.
 */
#include "ostrel/ranking_order.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace ostrel {

double label_gain(double label) { return std::exp2(label) - 1.0; }

double rank_discount(Eigen::Index position, int k) {
    if (position >= k) return 0.0;
    return 1.0 / std::log2(static_cast<double>(position) + 2.0);
}

double ideal_dcg(const double* labels, Eigen::Index n, int k, RankScratch& scratch) {
    std::vector<double>& sorted = scratch.labels;
    sorted.assign(labels, labels + n);
    const Eigen::Index top = std::min<Eigen::Index>(n, k);
    // Only the first min(n, k) places need sorting, as later ones have discount 0.
    std::partial_sort(sorted.begin(), sorted.begin() + top, sorted.end(), std::greater<double>());
    double dcg = 0.0;
    for (Eigen::Index r = 0; r < top; ++r) dcg += label_gain(sorted[static_cast<std::size_t>(r)]) * rank_discount(r, k);
    return dcg;
}

void ranked_runs(const double* F, const double* y, Eigen::Index n, int k, bool labels_split_ties,
                 RankScratch& scratch) {
    std::vector<RankEntry>& entries = scratch.entries;
    entries.resize(static_cast<std::size_t>(n));
    // Without labels_split_ties every entry gets label 0, so the sort and the run test below
    // depend on the score alone.
    for (Eigen::Index i = 0; i < n; ++i) entries[static_cast<std::size_t>(i)] = {F[i], labels_split_ties ? y[i] : 0.0, i};
    // Rows a run holds are interchangeable, so an unstable sort is enough.
    std::sort(entries.begin(), entries.end(), [](const RankEntry& a, const RankEntry& b) {
        // Scores must not be NaN: the comparison would no longer be the strict weak ordering
        // std::sort requires.
        return a.score != b.score ? a.score > b.score : a.label < b.label;
    });
    scratch.order.resize(static_cast<std::size_t>(n));
    scratch.runs.clear();
    for (Eigen::Index start = 0; start < n;) {
        const RankEntry& head = entries[static_cast<std::size_t>(start)];
        Eigen::Index stop = start + 1;
        while (stop < n && entries[static_cast<std::size_t>(stop)].score == head.score &&
               entries[static_cast<std::size_t>(stop)].label == head.label) {
            ++stop;
        }
        double discount = 0.0;
        // Positions from k on add nothing, yet the sum is divided by the whole run: with k = 2, a
        // run at positions 1 and 2 sums to 0.631 and gives each row 0.315.
        for (Eigen::Index r = start; r < std::min<Eigen::Index>(stop, k); ++r) discount += rank_discount(r, k);
        for (Eigen::Index p = start; p < stop; ++p) {
            scratch.order[static_cast<std::size_t>(p)] = entries[static_cast<std::size_t>(p)].row;
        }
        // The label is read from y because the entry's own label is 0 when ties are not split.
        scratch.runs.push_back({start, stop - start, head.score, y[head.row], discount / static_cast<double>(stop - start)});
        start = stop;
    }
}

}  // namespace ostrel
