#include "ostrel/forest_scorer.h"

#include <algorithm>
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
    trees_.push_back(Tree{first, steps, learning_rate});
}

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
template <int Steps, typename Node, typename Row>
void walk(const Node* nodes, const pelm::CategorySet* sets, std::int32_t root, std::int32_t steps, double lr,
          const double* data, Eigen::Index n, Eigen::Index start, Eigen::Index stop, Row row, double* out) {
    const std::int32_t count = Steps > 0 ? Steps : steps;
    for (Eigen::Index j = start; j < stop; ++j) {
        const Eigen::Index i = row(j);
        std::int32_t k = root;
        for (std::int32_t s = 0; s < count; ++s) {
            const Node& node = nodes[k];
            const double x = data[i + static_cast<Eigen::Index>(node.feature) * n];
            const bool missing_left = (node.kind & 1) != 0;
            const bool right = node.kind < 2 ? !pelm::goes_left(node.threshold, missing_left, x)
                                             : !pelm::goes_left(sets[(node.kind - 2) >> 1], missing_left, x);
            k = node.child[right];
        }
        out[i] += lr * nodes[k].value;
    }
}

template <typename Node, typename Tree, typename Row>
void walk_all(const std::vector<Node>& all_nodes, const std::vector<pelm::CategorySet>& all_sets,
              const std::vector<Tree>& trees, const pelm::MatrixView& X, Eigen::Index start, Eigen::Index stop,
              Row row, double* out) {
    const pelm::CategorySet* sets = all_sets.data();
    const double* data = X.data();
    const Eigen::Index n = X.outerStride();
    const Node* nodes = all_nodes.data();
    for (const Tree& t : trees) {
        const double lr = t.learning_rate;
        switch (t.steps) {
            case 1: walk<1>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 2: walk<2>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 3: walk<3>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 4: walk<4>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 5: walk<5>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            case 6: walk<6>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
            default: walk<0>(nodes, sets, t.root, t.steps, lr, data, n, start, stop, row, out); break;
        }
    }
}

}  // namespace

void ForestScorer::accumulate(const pelm::MatrixView& X, Eigen::Index start, Eigen::Index stop, double* out) const {
    walk_all(nodes_, sets_, trees_, X, start, stop, RunRow{}, out);
}

void ForestScorer::accumulate_in_blocks(const std::vector<ForestScorer>& scorers, const pelm::MatrixView& X,
                                       Eigen::Index n, const std::int32_t* rows, const std::vector<double*>& out) {
    const Eigen::Index blocks = (n + kBlockRows - 1) / kBlockRows;
    pelm::parallel_for(blocks, [&](std::int64_t b) {
        const Eigen::Index start = static_cast<Eigen::Index>(b) * kBlockRows;
        const Eigen::Index stop = std::min(n, start + kBlockRows);
        for (std::size_t k = 0; k < scorers.size(); ++k) {
            if (rows == nullptr) {
                scorers[k].accumulate(X, start, stop, out[k]);
            } else {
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
