#pragma once
// The path of path-dependent Shapley values: along the way from a tree's
// root to a node, one element per distinct feature split on (its share of
// the cover when the feature is left out, whether the row follows the path
// at the feature's splits when it is in) and, per subset size, the weight of
// the subsets of that size. extend adds a feature, unwind takes one out and
// unwound_sum gives the total weight with one taken out, each in time linear
// in the path's length. Element 0 stands for no feature.

#include <cstdint>

#include "pelm/partition_tree.h"

namespace ostrel {

// One node of a tree prepared for explanation.
struct ShapNode {
    double threshold;  // a row goes left when its value is <= threshold (a NaN as missing_left says)
    double value;      // scaled; a branch holds the cover-weighted mean of its leaves
    double cover;
    std::int32_t feature;  // -1 for a leaf
    std::int32_t left;
    std::int32_t right;
    bool missing_left;
    bool categorical;                // a split on levels: those of `categories` go left
    pelm::CategorySet categories;

    bool goes_left(const double* row, std::ptrdiff_t stride) const {
        const double x = row[static_cast<std::ptrdiff_t>(feature) * stride];
        return categorical ? pelm::goes_left(categories, missing_left, x) : pelm::goes_left(threshold, missing_left, x);
    }
};

struct PathElement {
    std::int32_t feature;
    double zero_fraction;  // share of the cover the path keeps with the feature left out
    double one_fraction;   // 1 when the row follows the path at the feature's splits, else 0
    double weight;         // weight of the subsets of the element's size
};

// The share of a parent's cover that went to one child; nothing when the
// parent covers nothing (no row of the fit can reach its children).
inline double cover_share(double child, double parent) { return parent > 0.0 ? child / parent : 0.0; }

// Adds `feature` to the path m[0 .. l - 1] as element l: subsets of each
// size gain the new feature (weight times `one`) or leave it out (times
// `zero`).
inline void extend(PathElement* m, int l, double zero, double one, std::int32_t feature) {
    m[l] = PathElement{feature, zero, one, l == 0 ? 1.0 : 0.0};
    const double n = l + 1;
    for (int i = l - 1; i >= 0; --i) {
        m[i + 1].weight += one * m[i].weight * (i + 1) / n;
        m[i].weight = zero * m[i].weight * (l - i) / n;
    }
}

// Undoes extend for element k of the path m[0 .. l]: the weights without it,
// the later elements moved down one place. Element k must not have both
// fractions 0.
inline void unwind(PathElement* m, int l, int k) {
    const double one = m[k].one_fraction;
    const double zero = m[k].zero_fraction;
    const double n1 = l + 1;
    double next = m[l].weight;
    for (int j = l - 1; j >= 0; --j) {
        if (one != 0.0) {
            const double kept = m[j].weight;
            m[j].weight = next * n1 / ((j + 1) * one);
            next = kept - m[j].weight * zero * (l - j) / n1;
        } else {
            m[j].weight = m[j].weight * n1 / (zero * (l - j));
        }
    }
    for (int j = k; j < l; ++j) {
        m[j].feature = m[j + 1].feature;
        m[j].zero_fraction = m[j + 1].zero_fraction;
        m[j].one_fraction = m[j + 1].one_fraction;
    }
}

// The total subset weight of the path m[0 .. l] with element k unwound,
// leaving the path as it is.
inline double unwound_sum(const PathElement* m, int l, int k) {
    const double one = m[k].one_fraction;
    const double zero = m[k].zero_fraction;
    const double n1 = l + 1;
    double next = m[l].weight;
    double total = 0.0;
    for (int j = l - 1; j >= 0; --j) {
        if (one != 0.0) {
            const double w = next * n1 / ((j + 1) * one);
            total += w;
            next = m[j].weight - w * zero * (l - j) / n1;
        } else {
            total += m[j].weight * n1 / (zero * (l - j));
        }
    }
    return total;
}

}  // namespace ostrel
