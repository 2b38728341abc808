/*
 * Turns the finished row partition of a grown tree into leaf values, node covers and a row-to-leaf
 * map. Both entry points read the same slices of one shared row order: fill_leaves sums targets
 * over them and then adds covers up the branches, while leaf_of_rows writes ids. The latter needs
 * leaf_id already set in the nodes and the rows of each slice in increasing order.
 */
#include "pelm/tree_leaves.h"

#include <algorithm>

#include "pelm/parallel.h"

namespace pelm {

namespace {

struct LeafSums {
    double value;
    double cover;
};

LeafSums unit_leaf(const std::int32_t* rows, std::size_t count, const double* y) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += y[rows[i]];
    return {unit_leaf_value(sum, count), static_cast<double>(count)};
}

LeafSums weighted_leaf(const std::int32_t* rows, std::size_t count, const double* y, const double* w) {
    double sum = 0.0;
    double weight = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t r = rows[i];
        sum += w[r] * y[r];
        weight += w[r];
    }
    // Weights 1 and 3 on targets 2 and 6 give sum 20 and weight 4, so value 5 and cover 4. The
    // test also keeps a leaf whose weights are all zero from dividing by zero.
    return {weight > 0.0 ? sum / weight : 0.0, weight};
}

// Children come after their parent, so one backward pass sums every branch.
void sum_branch_covers(const std::vector<TreeNode>& nodes, std::vector<double>& covers) {
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const TreeNode& node = nodes[i];
        if (!node.is_leaf) {
            // Leaves covering 3 and 5 rows give their parent 8, which must be final before the
            // grandparent reads it.
            covers[i] = covers[static_cast<std::size_t>(node.left)] + covers[static_cast<std::size_t>(node.right)];
        }
    }
}

}  // namespace

double unit_leaf_value(double sum, std::size_t count) {
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

void fill_leaves(std::vector<TreeNode>& nodes, std::vector<double>& covers, const std::vector<PendingNode>& leaves,
                 const std::int32_t* order, const double* y, const double* w, std::size_t n_rows) {
    covers.assign(nodes.size(), 0.0);
    const auto fill = [&](std::int64_t l) {
        const PendingNode& p = leaves[static_cast<std::size_t>(l)];
        const std::int32_t* rows = order + p.begin;
        const LeafSums sums = w == nullptr ? unit_leaf(rows, p.count(), y) : weighted_leaf(rows, p.count(), y, w);
        nodes[static_cast<std::size_t>(p.node)].value = sums.value;
        covers[static_cast<std::size_t>(p.node)] = sums.cover;
    };
    // The work grows with the rows, not the leaves, hence the test on n_rows. Tasks share no sums.
    if (n_rows >= static_cast<std::size_t>(kParallelElements)) {
        parallel_for(static_cast<std::int64_t>(leaves.size()), fill);
    } else {
        for (std::size_t l = 0; l < leaves.size(); ++l) fill(static_cast<std::int64_t>(l));
    }
    sum_branch_covers(nodes, covers);
}

Eigen::VectorXi leaf_of_rows(const std::vector<TreeNode>& nodes, const std::vector<PendingNode>& leaves,
                             const std::int32_t* order, std::size_t n_rows) {
    // Every row ends in exactly one leaf, so every entry is written.
    Eigen::VectorXi leaf_of_row(static_cast<Eigen::Index>(n_rows));
    parallel_ranges(static_cast<std::int64_t>(n_rows), kParallelElements, [&](std::int64_t lo, std::int64_t hi) {
        for (const PendingNode& p : leaves) {
            const std::int32_t id = nodes[static_cast<std::size_t>(p.node)].leaf_id;
            // For a leaf with rows 2, 5 and 9 and the run [4, 8), bisection lands on 5 and the
            // loop stops at 9, so this task writes row 5 alone.
            const std::int32_t* first = std::lower_bound(order + p.begin, order + p.end, static_cast<std::int32_t>(lo));
            for (const std::int32_t* r = first; r != order + p.end && *r < hi; ++r) leaf_of_row[*r] = id;
        }
    });
    return leaf_of_row;
}

}  // namespace pelm
