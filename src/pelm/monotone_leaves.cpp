/*
 * Tests leaf values against the column directions and, when the test fails, clamps them from the
 * root down. The test first walks the tree to give each leaf a box of intervals, then compares the
 * leaves on the two sides of each constrained split. The repair sums leaf values from the bottom
 * up, then turns those sums into bounds on the way down. Both passes read the tree's node list by
 * reference, so the tree must stay alive and unchanged until they finish; make_monotone replaces
 * it only afterwards.
 */
#include "pelm/monotone_leaves.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

namespace pelm {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A negative feature or one past the end of the list counts as free: with directions {1}, feature
// 0 gives 1 and feature 3 gives 0.
std::int8_t direction_at(const std::vector<std::int8_t>& directions, std::int32_t feature) {
    return feature >= 0 && static_cast<std::size_t>(feature) < directions.size()
               ? directions[static_cast<std::size_t>(feature)]
               : 0;
}

// The values a column takes in a leaf: (lo, hi], from the splits on its path.
struct Interval {
    std::int32_t feature;
    double lo;
    double hi;
};

// Every leaf's box: the intervals of the columns its path splits on (the
// others are unbounded), and whether any point reaches it.
class LeafBoxes {
public:
    // The walk starts at node 0, so the list must not be empty; leaves_monotone returns early in
    // that case.
    explicit LeafBoxes(const std::vector<TreeNode>& nodes) : nodes_(nodes), boxes_(nodes.size()) {
        std::vector<Interval> path;
        collect(0, path);
    }

    // Whether points that differ only in column `skip` reach leaves a and b
    // (node indices): their boxes overlap in every other column.
    bool comparable(std::int32_t a, std::int32_t b, std::int32_t skip) const {
        const std::vector<Interval>& box_b = boxes_[static_cast<std::size_t>(b)];
        for (const Interval& ia : boxes_[static_cast<std::size_t>(a)]) {
            if (ia.feature == skip) continue;
            for (const Interval& ib : box_b) {
                // The intervals are half-open, so touching ends do not overlap: (2, 5] and (5, 9]
                // give max lo 5 >= min hi 5, and no value lies in both. A column found in only one
                // box is unbounded in the other and rules nothing out.
                if (ib.feature == ia.feature && std::max(ia.lo, ib.lo) >= std::min(ia.hi, ib.hi)) return false;
            }
        }
        return true;
    }

    // The reachable leaves under node i (node indices).
    void leaves_under(std::int32_t i, std::vector<std::int32_t>& out) const {
        const TreeNode& n = nodes_[static_cast<std::size_t>(i)];
        if (n.is_leaf) {
            // A leaf with an empty box is left out, so a value that no point can receive cannot
            // fail the check.
            if (reachable(i)) out.push_back(i);
            return;
        }
        leaves_under(n.left, out);
        leaves_under(n.right, out);
    }

private:
    bool reachable(std::int32_t i) const {
        for (const Interval& iv : boxes_[static_cast<std::size_t>(i)]) {
            // Going left at threshold 3 and later right at threshold 5 on one column leaves (5,
            // 3], which holds no value.
            if (!(iv.lo < iv.hi)) return false;
        }
        return true;
    }

    void collect(std::int32_t i, std::vector<Interval>& path) {
        const TreeNode& n = nodes_[static_cast<std::size_t>(i)];
        if (n.is_leaf) {
            boxes_[static_cast<std::size_t>(i)] = path;
            return;
        }
        if (n.category_set >= 0) {
            // A split on levels bounds no interval: its leaves stay
            // comparable across it, which can only bound more.
            collect(n.left, path);
            collect(n.right, path);
            return;
        }
        // The path keeps at most one interval per column, so a second split on a column narrows
        // the entry it already has. It is reached by index and not by reference, because deeper
        // calls may grow the vector and move its contents.
        std::size_t k = 0;
        while (k < path.size() && path[k].feature != n.feature) ++k;
        const bool added = k == path.size();
        if (added) path.push_back(Interval{n.feature, -kInf, kInf});
        // The saved copy is put back between the two sides, or the left side's upper cut would
        // also shrink the right side. From (-inf, inf], threshold 4 gives (-inf, 4] on the left
        // and (4, inf] on the right.
        const Interval saved = path[k];
        path[k].hi = std::min(saved.hi, n.threshold);
        collect(n.left, path);
        path[k] = saved;
        path[k].lo = std::max(saved.lo, n.threshold);
        collect(n.right, path);
        path[k] = saved;
        // Deeper calls have removed what they added, so the last entry is the one pushed here.
        if (added) path.pop_back();
    }

    const std::vector<TreeNode>& nodes_;
    std::vector<std::vector<Interval>> boxes_;  // per node; filled for leaves
};

// Whether the leaves on either side of split node s keep its direction.
bool split_keeps_direction(const LeafBoxes& boxes, const std::vector<TreeNode>& nodes, std::int32_t s,
                           std::int8_t direction, const std::vector<double>& values) {
    const TreeNode& split = nodes[static_cast<std::size_t>(s)];
    std::vector<std::int32_t> low;
    std::vector<std::int32_t> high;
    boxes.leaves_under(split.left, low);
    boxes.leaves_under(split.right, high);
    for (const std::int32_t a : low) {
        const double va = values[static_cast<std::size_t>(nodes[static_cast<std::size_t>(a)].leaf_id)];
        for (const std::int32_t b : high) {
            const double vb = values[static_cast<std::size_t>(nodes[static_cast<std::size_t>(b)].leaf_id)];
            // Equal values pass in both directions. The values are compared first, so the boxes
            // are searched only for pairs that are out of order.
            const bool kept = direction > 0 ? va <= vb : va >= vb;
            if (!kept && boxes.comparable(a, b, split.feature)) return false;
        }
    }
    return true;
}

// The top-down bounds of monotone_leaf_values over one tree.
class BoundPass {
public:
    // Sums each subtree in one backward sweep, which relies on children standing after their
    // parent in the node list: both child sums must be ready when the parent is reached. If the
    // covers do not match the nodes in number, each leaf weighs 1.
    BoundPass(const PartitionTree& tree, const std::vector<double>& values, const std::vector<std::int8_t>& directions)
        : nodes_(tree.nodes()), directions_(directions), out_(values), sums_(nodes_.size()) {
        const bool covered = tree.covers().size() == nodes_.size();
        for (std::size_t i = nodes_.size(); i-- > 0;) {
            const TreeNode& n = nodes_[i];
            Sums& s = sums_[i];
            if (n.is_leaf) {
                const double v = values[static_cast<std::size_t>(n.leaf_id)];
                const double w = covered ? tree.covers()[i] : 1.0;
                s = Sums{w * v, w, v, 1.0};
            } else {
                const Sums& l = sums_[static_cast<std::size_t>(n.left)];
                const Sums& r = sums_[static_cast<std::size_t>(n.right)];
                s = Sums{l.weighted + r.weighted, l.weight + r.weight, l.plain + r.plain, l.count + r.count};
            }
        }
    }

    // Callable only on an rvalue, since it moves the result out and leaves the object spent.
    std::vector<double> run() && {
        bound(0, -kInf, kInf);
        return std::move(out_);
    }

private:
    // A subtree's leaf values summed with their covers and plainly.
    struct Sums {
        double weighted = 0.0;
        double weight = 0.0;
        double plain = 0.0;
        double count = 0.0;
        // Leaves of value 2 and 6 with covers 30 and 10 give 120 / 40 = 3; with zero covers the
        // result is 8 / 2 = 4. The count is at least 1 because every subtree has a leaf.
        double mean() const { return weight > 0.0 ? weighted / weight : plain / count; }
    };

    void bound(std::int32_t i, double lo, double hi) {
        const TreeNode& n = nodes_[static_cast<std::size_t>(i)];
        if (n.is_leaf) {
            double& v = out_[static_cast<std::size_t>(n.leaf_id)];
            v = std::min(std::max(v, lo), hi);
            return;
        }
        const std::int8_t direction = direction_at(directions_, n.feature);
        // A free split orders nothing itself, but both sides must still respect the bounds set by
        // constrained splits above.
        if (direction == 0) {
            bound(n.left, lo, hi);
            bound(n.right, lo, hi);
            return;
        }
        const double left = sums_[static_cast<std::size_t>(n.left)].mean();
        const double right = sums_[static_cast<std::size_t>(n.right)].mean();
        // Clamping keeps lo <= mid <= hi, so neither side receives reversed bounds. With direction
        // +1, side means 6 and 2 and no bounds yet, mid is 4: left leaves are capped at 4 and
        // right leaves raised to at least 4. Had hi been 3, mid would be 3.
        const double mid = std::min(std::max(0.5 * (left + right), lo), hi);
        if (direction > 0) {
            bound(n.left, lo, mid);
            bound(n.right, mid, hi);
        } else {
            // For a falling column the left side, which holds the lower column values, takes the
            // upper range.
            bound(n.left, mid, hi);
            bound(n.right, lo, mid);
        }
    }

    const std::vector<TreeNode>& nodes_;
    const std::vector<std::int8_t>& directions_;
    // Indexed by leaf id, whereas sums_ is indexed by node.
    std::vector<double> out_;
    std::vector<Sums> sums_;
};

bool any_direction(const std::vector<std::int8_t>& directions) {
    return std::any_of(directions.begin(), directions.end(), [](std::int8_t v) { return v != 0; });
}

}  // namespace

bool leaves_monotone(const PartitionTree& tree, const std::vector<double>& values,
                     const std::vector<std::int8_t>& directions) {
    const std::vector<TreeNode>& nodes = tree.nodes();
    if (nodes.empty() || !any_direction(directions)) return true;
    const LeafBoxes boxes(nodes);
    // Two points that differ in one column alone can part only at a split on that column, so
    // comparing leaves across each constrained split covers the pairs that matter.
    for (std::size_t s = 0; s < nodes.size(); ++s) {
        if (nodes[s].is_leaf) continue;
        const std::int8_t direction = direction_at(directions, nodes[s].feature);
        if (direction != 0 && !split_keeps_direction(boxes, nodes, static_cast<std::int32_t>(s), direction, values)) {
            return false;
        }
    }
    return true;
}

std::vector<double> monotone_leaf_values(const PartitionTree& tree, const std::vector<double>& values,
                                         const std::vector<std::int8_t>& directions) {
    // The bounds can move values that are already in order, hence the test first. With direction
    // +1, equal covers, left leaves 1 and 5 and right leaf 6, mid would be 4.5 and would cut the 5
    // needlessly.
    if (leaves_monotone(tree, values, directions)) return values;
    return BoundPass(tree, values, directions).run();
}

void make_monotone(PartitionTree& tree, std::vector<double>& values, const std::vector<std::int8_t>& directions) {
    if (!any_direction(directions)) return;
    std::vector<double> bounded = monotone_leaf_values(tree, values, directions);
    // Unchanged values leave the tree as it is and save rebuilding it.
    if (bounded == values) return;
    values = std::move(bounded);
    tree = std::move(tree).with_leaf_values(values);
}

}  // namespace pelm
