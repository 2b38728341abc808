#pragma once
// Leaf values that make a fitted tree monotone in chosen columns: the tree's
// prediction never falls (direction +1) or never rises (-1) as one such
// column grows with the others held fixed. The split search keeps only
// splits whose sides' mean targets follow the directions (split_search.h);
// the leaf values a boosting round sets afterwards (means, Newton steps,
// a loss's own) can still cross between the subtrees, which this pass
// settles.
//
// A row goes left at a split when threshold >= x, so a column's lower values
// take the left side and a missing value (NaN, which compares false) the
// right side of every split on it: a NaN predicts what the column's largest
// values predict.

#include <cstdint>
#include <vector>

#include "pelm/partition_tree.h"

namespace pelm {

// Whether the tree with leaf values `values` (by leaf id) is monotone in
// every column of nonzero direction. `directions` holds -1, 0 or +1 per
// column (columns past its end are free). Exact: two leaves are compared
// when some pair of points, equal in every other column and ordered in the
// constrained one, reaches them; leaves no point reaches are ignored.
bool leaves_monotone(const PartitionTree& tree, const std::vector<double>& values,
                     const std::vector<std::int8_t>& directions);

// Leaf values that make the tree monotone in every column of nonzero
// direction, for any `values`. Values of a tree that already is monotone are
// kept as they are. Otherwise bounds pass down from the root: at a split on
// a constrained column, the mid point of its two subtrees' mean values
// (cover-weighted; plain means where the covers are missing or zero),
// clamped into the split's own bounds, caps the side that must stay lower
// and floors the other; every leaf is clamped into its bounds.
std::vector<double> monotone_leaf_values(const PartitionTree& tree, const std::vector<double>& values,
                                         const std::vector<std::int8_t>& directions);

// The boosting round's step: with any nonzero direction, makes `values`
// monotone and, when they changed, gives `tree` the new leaf values.
void make_monotone(PartitionTree& tree, std::vector<double>& values, const std::vector<std::int8_t>& directions);

}  // namespace pelm
