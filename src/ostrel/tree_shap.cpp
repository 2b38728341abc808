/*
 * Explains one tree's output for one row by splitting it among the features. The ShapTree
 * constructor turns a fitted tree into nodes holding scaled means and covers, and builds
 * contribution tables on request. add_contributions() uses the tables when they are usable and
 * otherwise runs a Walk, which carries a path of subset weights from the root to the leaves.
 * add_interactions() starts from those contributions and runs two conditioned walks per split
 * feature. Results are added to the caller's arrays, and a walk's working state stays in the
 * caller's scratch.
 */
#include "ostrel/tree_shap.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ostrel {

const char* const kNoCoversMessage =
    "this model's trees hold no covers (it was saved before trees kept them, or its trees were installed "
    "without them); refit it to explain it";

namespace {

// Nodes in an order that lists every child after its parent, whatever the
// tree's own order.
std::vector<std::int32_t> parents_first(const std::vector<pelm::TreeNode>& nodes) {
    std::vector<std::int32_t> order;
    order.reserve(nodes.size());
    // Node 0 is the root, so `nodes` must not be empty.
    std::vector<std::int32_t> stack{0};
    while (!stack.empty()) {
        const std::int32_t i = stack.back();
        stack.pop_back();
        order.push_back(i);
        const pelm::TreeNode& node = nodes[static_cast<std::size_t>(i)];
        if (!node.is_leaf) {
            // The right child is pushed first so that the left one is popped first.
            stack.push_back(node.right);
            stack.push_back(node.left);
        }
    }
    return order;
}

}  // namespace

std::vector<double> node_means(const pelm::PartitionTree& tree) {
    const std::vector<pelm::TreeNode>& nodes = tree.nodes();
    const std::vector<double>& covers = tree.covers();
    if (covers.size() != nodes.size()) throw std::invalid_argument(kNoCoversMessage);
    std::vector<double> means(nodes.size(), 0.0);
    const std::vector<std::int32_t> order = parents_first(nodes);
    // Walking the order backwards makes both children's means ready before their parent needs
    // them.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const auto i = static_cast<std::size_t>(*it);
        const pelm::TreeNode& node = nodes[i];
        if (node.is_leaf) {
            means[i] = node.value;
            continue;
        }
        const auto l = static_cast<std::size_t>(node.left);
        const auto r = static_cast<std::size_t>(node.right);
        // Children with covers 30 and 10 and means 1 and 5 under a cover of 40 give (30 + 50) / 40
        // = 2. With no cover the plain mean, 3, avoids a division by zero.
        means[i] = covers[i] > 0.0 ? (covers[l] * means[l] + covers[r] * means[r]) / covers[i]
                                   : 0.5 * (means[l] + means[r]);
    }
    return means;
}

ShapTree::ShapTree(const pelm::PartitionTree& tree, double scale, bool tables) {
    if (!tree.fitted()) throw std::runtime_error("PartitionTree not fitted");
    const std::vector<double> means = node_means(tree);
    const std::vector<pelm::TreeNode>& nodes = tree.nodes();
    nodes_.resize(nodes.size());
    std::vector<std::int32_t> depth(nodes.size(), 0);
    // Parents come first, so a node's depth is already set when it is read here.
    for (const std::int32_t k : parents_first(nodes)) {
        const auto i = static_cast<std::size_t>(k);
        const pelm::TreeNode& t = nodes[i];
        ShapNode& node = nodes_[i];
        node.value = scale * means[i];
        node.cover = tree.covers()[i];
        node.threshold = t.threshold;
        node.missing_left = t.missing_left;
        node.categorical = !t.is_leaf && t.category_set >= 0;
        if (node.categorical) node.categories = tree.parts().category_sets[static_cast<std::size_t>(t.category_set)];
        // A feature of -1 is how the walk recognises a leaf.
        node.feature = t.is_leaf ? -1 : t.feature;
        node.left = t.left;
        node.right = t.right;
        depth_ = std::max(depth_, depth[i]);
        if (t.is_leaf) continue;
        depth[static_cast<std::size_t>(t.left)] = depth[static_cast<std::size_t>(t.right)] = depth[i] + 1;
        split_features_.push_back(t.feature);
    }
    if (tables) patterns_ = LeafPatterns(nodes_);
    std::sort(split_features_.begin(), split_features_.end());
    // unique drops only adjacent repeats, hence the sort: 4, 1, 4 becomes 1, 4. A repeat left in
    // would make add_interactions count that feature twice.
    split_features_.erase(std::unique(split_features_.begin(), split_features_.end()), split_features_.end());
}

std::size_t ShapTree::scratch_size(std::int32_t depth) {
    // Each level of the walk has its own slot. Its path needs at most depth + 1 elements: element
    // 0 and one per split above.
    const auto slot = static_cast<std::size_t>(depth) + 2;
    return slot * slot;
}

// One row's walk of the tree, adding each leaf's share to phi.
class ShapTree::Walk {
public:
    Walk(const ShapTree& tree, const double* row, std::ptrdiff_t stride, double* phi, PathElement* scratch,
         Condition condition)
        : nodes_(tree.nodes_.data()),
          row_(row),
          stride_(stride),
          phi_(phi),
          scratch_(scratch),
          slot_(static_cast<std::size_t>(tree.depth_) + 2),
          condition_(condition) {}

    void run() { visit(0, 0, nullptr, 0, Step{1.0, 1.0, -1, 1.0}); }

private:
    // How the walk arrives at a node: the fractions of the split above it
    // and the share of the conditioned game that reaches it.
    struct Step {
        double zero;
        double one;
        std::int32_t feature;
        double condition_share;
    };

    bool conditioned_on(std::int32_t feature) const {
        // The sign must be tested too: an unconditioned walk has feature -1, which would match the
        // root's step and keep element 0 off the path.
        return condition_.sign != 0 && feature == condition_.feature;
    }

    void visit(std::int32_t index, std::int32_t depth, const PathElement* parent, int parent_len, Step step) {
        if (step.condition_share == 0.0) return;
        // A conditioned feature is no player of the game, so it gets no path element; its effect
        // travels in condition_share.
        const bool extends = !conditioned_on(step.feature);
        // Neither side of the split keeps anything of this node's subtree.
        if (extends && step.zero == 0.0 && step.one == 0.0) return;
        // The path is copied to this depth's slot, so the parent's path is still intact when its
        // second child is visited.
        PathElement* m = scratch_ + static_cast<std::size_t>(depth) * slot_;
        std::copy(parent, parent + parent_len, m);
        int len = parent_len;
        if (extends) extend(m, len++, step.zero, step.one, step.feature);
        const ShapNode& node = nodes_[index];
        if (node.feature < 0) {
            add_leaf(m, len - 1, node.value * step.condition_share);
            return;
        }
        split(node, depth, m, len, step.condition_share);
    }

    void add_leaf(const PathElement* m, int l, double value) {
        // Element 0 is skipped because its feature is -1, no index into phi. For a single split
        // with shares 0.75 and 0.25, a hot leaf of 1 adds (1 - 0.75) * 1 = 0.25 and a cold leaf of
        // 5 adds (0 - 0.25) * 5 = -1.25. The sum, -1, is the output 1 less the mean 2.
        for (int i = 1; i <= l; ++i) {
            const PathElement& e = m[i];
            phi_[e.feature] += unwound_sum(m, l, i) * (e.one_fraction - e.zero_fraction) * value;
        }
    }

    void split(const ShapNode& node, std::int32_t depth, PathElement* m, int len, double condition_share) {
        // The hot child is the one the row goes to; the cold child is the other.
        const bool left = node.goes_left(row_, stride_);
        const std::int32_t hot = left ? node.left : node.right;
        const std::int32_t cold = left ? node.right : node.left;
        const double hot_zero = cover_share(nodes_[hot].cover, node.cover);
        const double cold_zero = cover_share(nodes_[cold].cover, node.cover);
        // A feature met again: take its element out and fold its fractions
        // into this split's.
        double in_zero = 1.0;
        double in_one = 1.0;
        for (int k = 1; k < len; ++k) {
            if (m[k].feature != node.feature) continue;
            in_zero = m[k].zero_fraction;
            in_one = m[k].one_fraction;
            unwind(m, len - 1, k);
            --len;
            // Folding keeps at most one element per feature, so the first match is the only one.
            break;
        }
        double hot_share = condition_share;
        double cold_share = condition_share;
        if (conditioned_on(node.feature)) {
            // With the feature in, only the hot child is reached, at full share. With it out, both
            // are reached in proportion to cover, for example 0.75 and 0.25.
            if (condition_.sign > 0) {
                cold_share = 0.0;
            } else {
                hot_share *= hot_zero;
                cold_share *= cold_zero;
            }
        }
        // The zero fractions multiply along repeated splits: 0.5 met again with 0.5 gives 0.25.
        // The hot child keeps in_one, which is 0 if the row already left this path at an earlier
        // split on the feature.
        visit(hot, depth + 1, m, len, Step{hot_zero * in_zero, in_one, node.feature, hot_share});
        visit(cold, depth + 1, m, len, Step{cold_zero * in_zero, 0.0, node.feature, cold_share});
    }

    const ShapNode* nodes_;
    const double* row_;
    std::ptrdiff_t stride_;
    double* phi_;
    PathElement* scratch_;
    std::size_t slot_;
    Condition condition_;
};

void ShapTree::add_contributions(const double* row, std::ptrdiff_t stride, double* phi, PathElement* scratch) const {
    if (patterns_.usable()) {
        patterns_.add_contributions(row, stride, phi);
        return;
    }
    Walk(*this, row, stride, phi, scratch, Condition{0, -1}).run();
}

void ShapTree::add_interactions(const double* row, std::ptrdiff_t stride, double* out, std::ptrdiff_t dim,
                                double* work, PathElement* scratch) const {
    // The last row and column of `out` belong to no feature and are not written here. `work` is
    // cut into three runs of d doubles.
    const std::ptrdiff_t d = dim - 1;
    double* phi = work;
    double* in = work + d;
    double* off = work + 2 * d;
    std::fill(phi, phi + d, 0.0);
    add_contributions(row, stride, phi, scratch);
    // Feature i's main effect is its value less its interactions.
    for (const std::int32_t f : split_features_) out[f * dim + f] += phi[f];
    for (const std::int32_t j : split_features_) {
        // Clearing the split features is enough, since the walks write to no other entries.
        for (const std::int32_t f : split_features_) in[f] = off[f] = 0.0;
        Walk(*this, row, stride, in, scratch, Condition{+1, j}).run();
        Walk(*this, row, stride, off, scratch, Condition{-1, j}).run();
        for (const std::int32_t i : split_features_) {
            if (i == j) continue;
            // The outer loop meets each pair in both orders, so each of the two cells gets its own
            // half.
            const double half = (in[i] - off[i]) / 2.0;
            out[i * dim + j] += half;
            // Taking the half off the diagonal keeps row i summing to phi[i]: a value of 1 with
            // one half of 0.2 leaves a main effect of 0.8.
            out[i * dim + i] -= half;
        }
    }
}

}  // namespace ostrel
