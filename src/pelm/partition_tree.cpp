/*
 * Checks an assembled tree's parts and then scores matrices of rows against it. Both apply and
 * predict_into first check the input, then pass a small callback to for_each_leaf, which finds
 * each row's leaf and lets the callback write that row's leaf id or value. for_each_leaf flattens
 * the tree into a Walker once per call, splits the rows into blocks for parallel_for, and falls
 * back to the tree's own leaf_node when the Walker can't represent the tree. The last two methods
 * read and replace leaf values by leaf id.
 */
#include "pelm/partition_tree.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "pelm/parallel.h"

namespace pelm {

PartitionTree::PartitionTree(Parts parts) : parts_(std::move(parts)) {
    if (parts_.nodes.empty()) throw std::invalid_argument("PartitionTree: a fitted tree needs at least one node");
    if (!parts_.covers.empty() && parts_.covers.size() != parts_.nodes.size()) {
        throw std::invalid_argument("PartitionTree: " + std::to_string(parts_.covers.size()) + " covers for " +
                                    std::to_string(parts_.nodes.size()) + " nodes");
    }
    for (const TreeNode& node : parts_.nodes) {
        // An index of -1 passes, since it marks a threshold split. With 2 sets, index 2 is refused
        // here, because goes_left would later index category_sets with it unchecked.
        if (!node.is_leaf && node.category_set >= static_cast<std::int32_t>(parts_.category_sets.size())) {
            throw std::invalid_argument("PartitionTree: a split names category set " +
                                        std::to_string(node.category_set) + " of " +
                                        std::to_string(parts_.category_sets.size()));
        }
    }
}

// The walks read row[feature * stride] without a bounds check, so the column count has to match
// before any row is scored.
void PartitionTree::check_predict_input(const MatrixView& X) const {
    if (!fitted()) throw std::runtime_error("PartitionTree not fitted");
    if (X.cols() != parts_.n_features) {
        throw std::invalid_argument("PartitionTree: X has " + std::to_string(X.cols()) +
                                    " columns, the tree was built on " +
                                    std::to_string(parts_.n_features));
    }
}

namespace {

// The tree copied into steps that need no branch: every leaf points to itself
// and a step goes to child[right], right = !goes_left(threshold,
// missing_left, x), exactly as leaf_node decides. A row then takes `steps` steps, the
// depth of the deepest leaf, and stops on the leaf leaf_node reaches.
struct WalkNode {
    double threshold;
    std::int32_t feature;
    std::int32_t child[2];  // positions in the tree's node list
    bool missing_left;
};

struct Walker {
    std::vector<WalkNode> nodes;
    std::int32_t steps = 0;

    explicit Walker(const std::vector<TreeNode>& tree) : nodes(tree.size()) {
        // Depths from the root, for trees that list children after parents
        // (every grown tree); any other tree is walked node by node.
        std::vector<std::int32_t> depth(tree.size(), 0);
        for (std::size_t i = 0; i < tree.size(); ++i) {
            const TreeNode& t = tree[i];
            WalkNode& w = nodes[i];
            if (t.is_leaf) {
                // Rows already on a leaf still evaluate this comparison. Feature 0 is just a
                // readable column, and the outcome doesn't matter because both children are the
                // leaf itself.
                w.threshold = 0.0;
                w.feature = 0;
                w.missing_left = false;
                w.child[0] = w.child[1] = static_cast<std::int32_t>(i);
                steps = std::max(steps, depth[i]);
                continue;
            }
            if (t.category_set >= 0) {
                // Level sets take the tree's own traversal.
                steps = -1;
                return;
            }
            w.threshold = t.threshold;
            w.feature = t.feature;
            w.missing_left = t.missing_left;
            w.child[0] = t.left;
            w.child[1] = t.right;
            for (const std::int32_t c : {t.left, t.right}) {
                // Children must come after their parent so that depth[i] is already set when node
                // i is visited. The early return leaves the later nodes unfilled, so usable() has
                // to be checked before leaf_node.
                if (c <= static_cast<std::int32_t>(i) || c >= static_cast<std::int32_t>(tree.size())) {
                    steps = -1;
                    return;
                }
                // Root 0 with leaf 1 and split 2, whose leaves are 3 and 4, gives depths 0, 1, 1,
                // 2, 2 and steps = 2. A row reaching leaf 1 first spends its second step staying
                // there.
                depth[static_cast<std::size_t>(c)] = depth[i] + 1;
            }
        }
    }
    bool usable() const { return steps >= 0; }

    std::int32_t leaf_node(const double* row, Eigen::Index stride) const {
        const WalkNode* base = nodes.data();
        std::int32_t k = 0;
        for (std::int32_t s = 0; s < steps; ++s) {
            const WalkNode& w = base[k];
            // The negated bool is the child index: threshold 2.5 and x = 3 give 1, the right
            // child.
            k = w.child[!goes_left(w.threshold, w.missing_left, row[static_cast<Eigen::Index>(w.feature) * stride])];
        }
        return k;
    }
};

// Rows per task when a tree scores many rows on the engine's threads (fewer
// rows stay on the calling thread); each row's result is its own, so the
// blocks can run in any order.
constexpr Eigen::Index kScoreBlock = 8192;

// visit runs concurrently for different rows, so it may write only to row i's own output.
template <typename Visit>
void for_each_leaf(const PartitionTree& tree, const MatrixView& X, const Visit& visit) {
    const Eigen::Index n = X.rows();
    const Eigen::Index stride = X.outerStride();
    const double* data = X.data();
    const Walker walker(tree.nodes());
    // Rounds up: 20000 rows make 3 blocks, the last covering rows 16384 to 19999. Zero rows make
    // zero blocks, and parallel_for returns at once.
    const Eigen::Index blocks = (n + kScoreBlock - 1) / kScoreBlock;
    parallel_for(blocks, [&](std::int64_t b) {
        const Eigen::Index start = static_cast<Eigen::Index>(b) * kScoreBlock;
        const Eigen::Index stop = std::min(n, start + kScoreBlock);
        if (walker.usable()) {
            // data + i is row i's first feature; stepping by the outer stride moves along the
            // columns.
            for (Eigen::Index i = start; i < stop; ++i) visit(i, walker.leaf_node(data + i, stride));
        } else {
            for (Eigen::Index i = start; i < stop; ++i) visit(i, tree.leaf_node(data + i, stride));
        }
    });
}

}  // namespace

Eigen::VectorXi PartitionTree::apply(const MatrixView& X) const {
    check_predict_input(X);
    Eigen::VectorXi out(X.rows());
    const TreeNode* base = parts_.nodes.data();
    for_each_leaf(*this, X, [&](Eigen::Index i, std::int32_t leaf) { out[i] = base[leaf].leaf_id; });
    return out;
}

void PartitionTree::predict_into(const MatrixView& X, Eigen::VectorXd& out) const {
    check_predict_input(X);
    // A vector that already has the right length is reused without allocating.
    if (out.size() != X.rows()) out.resize(X.rows());
    const TreeNode* base = parts_.nodes.data();
    for_each_leaf(*this, X, [&](Eigen::Index i, std::int32_t leaf) { out[i] = base[leaf].value; });
}

Eigen::VectorXd PartitionTree::predict(const MatrixView& X) const {
    Eigen::VectorXd out;
    predict_into(X, out);
    return out;
}

std::vector<double> PartitionTree::leaf_values() const {
    const std::int32_t n_leaves = parts_.n_leaves;
    // A negative n_leaves is clamped, as the cast would turn it into a huge size. An id that no
    // leaf carries keeps 0.0.
    std::vector<double> values(static_cast<std::size_t>(std::max(n_leaves, 0)), 0.0);
    for (const TreeNode& node : parts_.nodes) {
        if (node.is_leaf && node.leaf_id >= 0 && node.leaf_id < n_leaves) {
            values[static_cast<std::size_t>(node.leaf_id)] = node.value;
        }
    }
    return values;
}

PartitionTree PartitionTree::with_leaf_values(const std::vector<double>& values) && {
    const std::int32_t n_leaves = parts_.n_leaves;
    // Checked before any node changes, so a wrong count leaves the tree as it was.
    if (values.size() != static_cast<std::size_t>(std::max(n_leaves, 0))) {
        throw std::invalid_argument("with_leaf_values: " + std::to_string(values.size()) + " values for " +
                                    std::to_string(n_leaves) + " leaves");
    }
    for (TreeNode& node : parts_.nodes) {
        if (node.is_leaf && node.leaf_id >= 0 && node.leaf_id < n_leaves) {
            node.value = values[static_cast<std::size_t>(node.leaf_id)];
        }
    }
    // Moves the nodes out instead of copying them, which is why the method needs an rvalue; the
    // source tree is left unfitted.
    return std::move(*this);
}

}  // namespace pelm
