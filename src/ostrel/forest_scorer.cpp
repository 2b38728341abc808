#include "ostrel/forest_scorer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pelm/parallel.h"

namespace ostrel {

void ForestScorer::add(const pelm::PartitionTree& tree, double learning_rate) {
    if (!tree.fitted()) throw std::runtime_error("PartitionTree not fitted");
    const std::int32_t first = static_cast<std::int32_t>(nodes_.size());
    const std::int32_t count = static_cast<std::int32_t>(tree.nodes().size());
    nodes_.resize(nodes_.size() + static_cast<std::size_t>(count));
    Node* out = nodes_.data() + first;
    // Depth of every node from the root; trees list children after their
    // parents, which one pass checks (a tree that does not is walked below).
    depth_.assign(static_cast<std::size_t>(count), 0);
    bool forward = true;
    std::int32_t steps = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const pelm::TreeNode& t = tree.nodes()[static_cast<std::size_t>(i)];
        Node& node = out[i];
        node.value = t.value;
        node.kind = 0;
        if (t.is_leaf) {
            node.threshold = 0.0;
            node.feature = 0;
            node.child[0] = node.child[1] = first + i;
            steps = std::max(steps, depth_[static_cast<std::size_t>(i)]);
            continue;
        }
        node.threshold = t.threshold;
        node.feature = t.feature;
        node.kind = t.missing_left ? 1 : 0;
        if (t.category_set >= 0) {
            node.kind += 2 + 2 * static_cast<std::int32_t>(sets_.size());
            sets_.push_back(tree.parts().category_sets[static_cast<std::size_t>(t.category_set)]);
        }
        node.child[0] = first + t.left;
        node.child[1] = first + t.right;
        for (const std::int32_t c : {t.left, t.right}) {
            if (c > i && c < count) {
                depth_[static_cast<std::size_t>(c)] = depth_[static_cast<std::size_t>(i)] + 1;
            } else {
                forward = false;
            }
        }
    }
    if (!forward) steps = deepest_leaf(tree);
    trees_.push_back(Tree{first, steps, learning_rate, !tree.parts().category_sets.empty()});
}

// Walks the tree from node 0 with an explicit stack, so it does not depend on the order of the
// nodes. The depth cap makes the walk end even if child links form a cycle.
std::int32_t ForestScorer::deepest_leaf(const pelm::PartitionTree& tree) {
    // A path never has more edges than the tree has nodes.
    const std::int32_t count = static_cast<std::int32_t>(tree.nodes().size());
    std::int32_t steps = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [i, depth] = stack.back();
        stack.pop_back();
        const pelm::TreeNode& t = tree.nodes()[static_cast<std::size_t>(i)];
        if (t.is_leaf || depth >= count) {
            steps = std::max(steps, depth);
            continue;
        }
        stack.push_back({t.left, depth + 1});
        stack.push_back({t.right, depth + 1});
    }
    return steps;
}

namespace {

// Row j of a run: j itself, or the j-th listed row.
struct RunRow {
    Eigen::Index operator()(Eigen::Index j) const { return j; }
};
struct ListedRow {
    const std::int32_t* rows;
    Eigen::Index operator()(Eigen::Index j) const { return rows[j]; }
};

// One tree over a run of rows. Steps > 0: that many steps, unrolled.
// Whether a row whose value is x goes right at `node`: by its threshold, the
// missing side in integer arithmetic (the sides vary from split to split, so
// a branch on them would often be mispredicted); with `Levels`, a split on
// levels by its set.
// Without `Missing` the rows hold no NaN, and the threshold alone decides.
template <bool Levels, bool Missing, typename Node>
inline unsigned goes_right(const Node& node, const pelm::CategorySet* sets, double x) {
    if (Levels && node.kind >= 2) return !pelm::goes_left(sets[(node.kind - 2) >> 1], (node.kind & 1) != 0, x);
    const unsigned above = !(node.threshold >= x);  // true for a NaN
    if (!Missing) return above;
    const unsigned nan = x != x;
    return above & ~(static_cast<unsigned>(node.kind) & nan);
}

// Whether rows start .. stop - 1 of the run hold a NaN in any column.
template <typename Row>
bool any_missing(const pelm::MatrixView& X, Eigen::Index start, Eigen::Index stop, Row row) {
    const Eigen::Index n = X.outerStride();
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        const double* col = X.data() + c * n;
        bool nan = false;
        for (Eigen::Index j = start; j < stop; ++j) nan |= std::isnan(col[row(j)]);
        if (nan) return true;
    }
    return false;
}

// One tree over a run of rows. Steps > 0: that many steps, unrolled.
template <int Steps, bool Levels, bool Missing, typename Node, typename Row>
void walk(const Node* nodes, const pelm::CategorySet* sets, std::int32_t root, std::int32_t steps, double lr,
          const double* data, Eigen::Index n, Eigen::Index start, Eigen::Index stop, Row row, double* out) {
    const std::int32_t count = Steps > 0 ? Steps : steps;
    for (Eigen::Index j = start; j < stop; ++j) {
        const Eigen::Index i = row(j);
        std::int32_t k = root;
        for (std::int32_t s = 0; s < count; ++s) {
            const Node& node = nodes[k];
            const double x = data[i + static_cast<Eigen::Index>(node.feature) * n];
            k = node.child[goes_right<Levels, Missing>(node, sets, x)];
        }
        out[i] += lr * nodes[k].value;
    }
}

template <bool Missing, typename Node, typename Tree, typename Row>
void walk_trees(const Node* nodes, const pelm::CategorySet* sets, const std::vector<Tree>& trees, const double* data,
                Eigen::Index n, Eigen::Index start, Eigen::Index stop, Row row, double* out) {
    for (const Tree& t : trees) {
        const double lr = t.learning_rate;
        if (t.levels) {
            // Trees with splits on levels: one walk that also tests sets.
            walk<0, true, true>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out);
            continue;
        }
        switch (t.steps) {
            case 1: walk<1, false, Missing>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 2: walk<2, false, Missing>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 3: walk<3, false, Missing>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 4: walk<4, false, Missing>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 5: walk<5, false, Missing>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 6: walk<6, false, Missing>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            default: walk<0, false, Missing>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
        }
    }
}

template <typename Node, typename Tree, typename Row>
void walk_all(const std::vector<Node>& all_nodes, const std::vector<pelm::CategorySet>& all_sets,
              const std::vector<Tree>& trees, const pelm::MatrixView& X, Eigen::Index start, Eigen::Index stop,
              Row row, double* out) {
    const pelm::CategorySet* sets = all_sets.data();
    const double* data = X.data();
    const Eigen::Index n = X.outerStride();
    // Rows without a NaN take the walk that needs no missing sides.
    if (any_missing(X, start, stop, row)) {
        walk_trees<true>(all_nodes.data(), sets, trees, data, n, start, stop, row, out);
    } else {
        walk_trees<false>(all_nodes.data(), sets, trees, data, n, start, stop, row, out);
    }
}

}  // namespace

void ForestScorer::accumulate(const pelm::MatrixView& X, Eigen::Index start, Eigen::Index stop, double* out) const {
    walk_all(nodes_, sets_, trees_, X, start, stop, RunRow{}, out);
}

void ForestScorer::accumulate_in_blocks(const std::vector<ForestScorer>& scorers, const pelm::MatrixView& X,
                                       Eigen::Index n, const std::int32_t* rows, const std::vector<double*>& out) {
    // Rounds up: 600 rows give 855 / 256 = 3 blocks, the last covering positions 512 to 599.
    const Eigen::Index blocks = (n + kBlockRows - 1) / kBlockRows;
    pelm::parallel_for(blocks, [&](std::int64_t b) {
        const Eigen::Index start = static_cast<Eigen::Index>(b) * kBlockRows;
        const Eigen::Index stop = std::min(n, start + kBlockRows);
        // One task runs all scorers for its block, so no two tasks touch the same entry as long as
        // the listed rows are distinct; a row listed in two blocks would be updated by two threads
        // at once. The out vector needs an entry for each scorer.
        for (std::size_t k = 0; k < scorers.size(); ++k) {
            if (rows == nullptr) {
                scorers[k].accumulate(X, start, stop, out[k]);
            } else {
                // The list pointer is moved to the block's first entry because accumulate_rows
                // counts from 0.
                scorers[k].accumulate_rows(X, rows + start, stop - start, out[k]);
            }
        }
    });
}

void ForestScorer::accumulate_rows(const pelm::MatrixView& X, const std::int32_t* rows, Eigen::Index count,
                                   double* out) const {
    walk_all(nodes_, sets_, trees_, X, 0, count, ListedRow{rows}, out);
}

}  // namespace ostrel
