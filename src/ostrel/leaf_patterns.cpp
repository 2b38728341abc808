#include "ostrel/leaf_patterns.h"

#include <algorithm>

namespace ostrel {

namespace {

// One split on the path from the root to a leaf: the node and the way the path goes.
struct PathSplit {
    std::int32_t node;
    bool left;
};

}  // namespace

// Walks every root-to-leaf path and fills the tables, or gives up (and
// leaves them empty) once they outgrow the budget.
struct LeafPatterns::Builder {
    const std::vector<ShapNode>& nodes;
    LeafPatterns& out;
    std::vector<PathSplit> path;
    std::vector<PathElement> scratch;
    bool over_budget = false;

    void visit(std::int32_t index) {
        if (over_budget) return;
        const ShapNode& node = nodes[static_cast<std::size_t>(index)];
        if (node.feature < 0) {
            add_leaf(node.value);
            return;
        }
        for (const bool left : {true, false}) {
            path.push_back(PathSplit{index, left});
            visit(left ? node.left : node.right);
            path.pop_back();
        }
    }

    void add_leaf(double value) {
        // The leaf's distinct features and the cover share each keeps when left out.
        std::vector<std::int32_t> features;
        std::vector<double> zero;
        Leaf leaf{static_cast<std::int32_t>(out.steps_.size()), static_cast<std::int32_t>(path.size()),
                  static_cast<std::int32_t>(out.features_.size()), 0, out.table_.size(), 0};
        for (const PathSplit& split : path) {
            const ShapNode& node = nodes[static_cast<std::size_t>(split.node)];
            const ShapNode& child = nodes[static_cast<std::size_t>(split.left ? node.left : node.right)];
            const auto k = static_cast<std::size_t>(
                std::find(features.begin(), features.end(), node.feature) - features.begin());
            if (k == features.size()) {
                features.push_back(node.feature);
                zero.push_back(1.0);
            }
            zero[k] *= cover_share(child.cover, node.cover);
            out.steps_.push_back(
                Step{node.threshold, node.feature, split.left, node.missing_left, 1u << k, node.categorical, node.categories});
        }
        leaf.n_features = static_cast<std::int32_t>(features.size());
        const std::size_t patterns = std::size_t{1} << features.size();
        if (out.table_.size() + patterns * features.size() > kBudget) {
            over_budget = true;
            return;
        }
        leaf.all = static_cast<std::uint32_t>(patterns - 1);
        out.features_.insert(out.features_.end(), features.begin(), features.end());
        for (std::size_t p = 0; p < patterns; ++p) add_pattern(static_cast<std::uint32_t>(p), zero, value);
        out.leaves_.push_back(leaf);
    }

    // The leaf's contributions when the row follows exactly the features of
    // `pattern`: each feature's Shapley value in the game of this leaf alone.
    void add_pattern(std::uint32_t pattern, const std::vector<double>& zero, double value) {
        const int u = static_cast<int>(zero.size());
        const std::size_t first = out.table_.size();
        out.table_.resize(first + zero.size(), 0.0);
        for (int k = 0; k < u; ++k) {
            // Left out or not, this feature sends nothing down the path: the leaf adds nothing.
            if (zero[static_cast<std::size_t>(k)] == 0.0 && !(pattern & (1u << k))) return;
        }
        scratch.resize(static_cast<std::size_t>(u) + 1);
        PathElement* m = scratch.data();
        extend(m, 0, 1.0, 1.0, -1);
        for (int k = 0; k < u; ++k) {
            extend(m, k + 1, zero[static_cast<std::size_t>(k)], (pattern >> k) & 1u ? 1.0 : 0.0, k);
        }
        for (int k = 0; k < u; ++k) {
            const PathElement& e = m[k + 1];
            out.table_[first + static_cast<std::size_t>(k)] =
                unwound_sum(m, u, k + 1) * (e.one_fraction - e.zero_fraction) * value;
        }
    }
};

LeafPatterns::LeafPatterns(const std::vector<ShapNode>& nodes) {
    Builder builder{nodes, *this, {}, {}};
    builder.visit(0);
    if (builder.over_budget) {
        steps_.clear();
        features_.clear();
        table_.clear();
        leaves_.clear();
    }
}

}  // namespace ostrel
