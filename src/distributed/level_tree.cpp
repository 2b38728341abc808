/*
 * Grows one tree breadth first from per-worker histograms. Each decide call merges the parts,
 * derives the larger siblings by subtraction, settles every node of the level in queue order and
 * plans what the workers count next. The level and the expansion queue run in step: node i of the
 * level is the queue's entry head + i, so children must be pushed and appended in the same order.
 * Once the level is empty, Newton leaves still need finish_leaves before record holds their final
 * values.
 */
#include "distributed/level_tree.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "ostrel/newton_leaves.h"
#include "pelm/node_histogram.h"
#include "pelm/split_lookahead.h"
#include "pelm/split_search.h"
#include "pelm/tree_leaves.h"

namespace ostrel::distributed {

namespace {

// A binary tree with L leaves has 2L - 1 nodes, and each leaf needs a row, so the smaller bound
// wins: 8 leaves and 1000 rows give min(16, 2001) = 16. The floor of 1 leaves room for the root
// when the leaf cap is not positive.
std::size_t node_room(const pelm::TreeParams& params, std::int64_t n_rows) {
    const std::int64_t room = std::min<std::int64_t>(2 * static_cast<std::int64_t>(params.max_leaves), 2 * n_rows + 1);
    return static_cast<std::size_t>(std::max<std::int64_t>(room, 1));
}

}  // namespace

// Both histograms must have the same number of cells, since other is indexed by this one's size.
// When other is a child of this node, no count can fall below zero.
NodeHistogram NodeHistogram::minus(const NodeHistogram& other) const {
    NodeHistogram out;
    out.counts.resize(counts.size());
    for (std::size_t c = 0; c < counts.size(); ++c) out.counts[c] = counts[c] - other.counts[c];
    out.sums = sums.minus(other.sums);
    return out;
}

LevelTree::LevelTree(const pelm::TreeParams& params, std::int64_t n_rows, std::int32_t d, std::int32_t slots,
                     LeafSetting leaves)
    : params_(params),
      leaves_(leaves),
      d_(d),
      slots_(slots),
      queue_(params, node_room(params, n_rows)),
      tree_(d, node_room(params, n_rows)),
      covers_{static_cast<double>(n_rows)},
      features_(static_cast<std::size_t>(d)) {
    std::iota(features_.begin(), features_.end(), 0);
    queue_.push(pelm::PendingNode{0, 0, static_cast<std::size_t>(n_rows), 0});
    // The sum of 0.0 is a placeholder that attach_histograms replaces once the first level's cells
    // arrive.
    level_.push_back(Node{0, n_rows, 0.0, nullptr, nullptr});
    // The root is always histogrammed: its totals are its cells' sums.
    wanted_ = {queue_.may_split(0)};
    computed_ = {0};
    n_computed_ = 1;
}

// Worker arrays hold the computed nodes back to back: with 3 columns and 4 slots a node takes 12
// cells, so p = 2 starts at cell 24. Every part must cover n_computed_ such blocks.
std::vector<NodeHistogram> LevelTree::merge(const std::vector<WorkerLevel>& parts) const {
    const std::size_t per_node = static_cast<std::size_t>(d_) * static_cast<std::size_t>(slots_);
    std::vector<TermList> sums;
    for (const WorkerLevel& w : parts) sums.push_back(w.sums);
    std::vector<NodeHistogram> merged(static_cast<std::size_t>(n_computed_));
    for (std::size_t p = 0; p < merged.size(); ++p) {
        NodeHistogram& h = merged[p];
        h.counts.assign(per_node, 0);
        for (const WorkerLevel& w : parts) {
            const std::int64_t* c = w.counts + p * per_node;
            for (std::size_t cell = 0; cell < per_node; ++cell) h.counts[cell] += c[cell];
        }
        h.sums = ExactTable::merge(sums, p * per_node, per_node);
    }
    return merged;
}

// The first pass must finish before the second starts, because the sibling a node subtracts may
// stand after it in the level.
void LevelTree::attach_histograms(std::vector<NodeHistogram> merged) {
    for (std::size_t i = 0; i < level_.size(); ++i) {
        if (computed_[i] >= 0) {
            level_[i].hist = std::make_unique<NodeHistogram>(std::move(merged[static_cast<std::size_t>(computed_[i])]));
        }
    }
    // A wanted node the workers did not histogram is the larger child of a
    // split: its parent's cells minus its sibling's.
    for (std::size_t i = 0; i < level_.size(); ++i) {
        Node& node = level_[i];
        if (!wanted_[i] || node.hist) continue;
        // Siblings fill an even position and the odd one after it, so i ^ 1 pairs 4 with 5 both
        // ways. plan_level computes one of the pair whenever either is wanted, and the root, which
        // has no parent, is always computed, so both operands exist here.
        node.hist = std::make_unique<NodeHistogram>(node.parent->minus(*level_[i ^ 1].hist));
    }
    if (depth_ == 0) {
        // The root's totals: every row lands in one bin of the first column.
        Node& root = level_[0];
        const NodeHistogram& h = *root.hist;
        const std::size_t s = static_cast<std::size_t>(slots_);
        root.count = std::accumulate(h.counts.begin(), h.counts.begin() + static_cast<std::ptrdiff_t>(s), std::int64_t{0});
        root.sum = h.sums.rounded_sum(0, s);
    }
}

LevelDecisions LevelTree::decide(const std::vector<WorkerLevel>& parts, const std::vector<std::vector<double>>& edges) {
    attach_histograms(merge(parts));
    const std::size_t m = level_.size();
    LevelDecisions out;
    out.feature.assign(m, -1);
    out.bin.assign(m, -1);
    out.left.assign(m, -1);
    out.leaf.assign(m, -1);
    out.value.assign(m, 0.0);
    std::vector<Node> next;
    for (std::size_t i = 0; i < m; ++i) {
        // The grower's rule at the node's turn: depth, leaf minimum and room
        // under the leaf cap beside the nodes waiting behind it.
        const std::size_t entry = queue_.head();
        // The node is asked about while still queued and popped before split_node pushes its
        // children behind the rest of the level.
        const bool may_split = queue_.may_split(entry);
        queue_.pop();
        Node& node = level_[i];
        // Having a histogram is not enough: the smaller sibling may have been counted only to
        // derive the larger one.
        if (!(may_split && node.hist && split_node(node, edges, next, out, i))) make_leaf(node, out, i);
    }
    // The old nodes go away here; a split parent's histogram lives on through its children's
    // shared pointers.
    level_ = std::move(next);
    ++depth_;
    plan_level();
    return out;
}

// Both refusals come before the first change to the queue, the tree or next, so the caller can
// still turn the node into a leaf.
bool LevelTree::split_node(Node& node, const std::vector<std::vector<double>>& edges, std::vector<Node>& next,
                           LevelDecisions& out, std::size_t i) {
    const NodeHistogram& h = *node.hist;
    const std::size_t s = static_cast<std::size_t>(slots_);
    // The kernel's layout has a fixed stride per column, so slots must not exceed kHistStride; the
    // bins past slots stay zero.
    std::vector<pelm::HistBin> bins(static_cast<std::size_t>(d_) * pelm::kHistStride, pelm::HistBin{});
    for (std::size_t k = 0; k < static_cast<std::size_t>(d_); ++k) {
        for (std::size_t b = 0; b < s; ++b) {
            const std::size_t cell = k * s + b;
            bins[k * pelm::kHistStride + b] =
                pelm::HistBin{h.sums.rounded(cell), 0.0, static_cast<double>(h.counts[cell]), 0.0};
        }
    }
    const pelm::HistBin total{node.sum, 0.0, static_cast<double>(node.count), 0.0};  // no sums of squares
    const pelm::SplitCandidate best = pelm::pick_continuous_split(
        bins.data(), total, static_cast<std::size_t>(node.count), features_, edges, params_.min_samples_leaf,
        params_.split_strategy, pelm::node_seed(depth_, params_.random_state, node.index));
    if (!best.found) return false;
    const std::size_t first = static_cast<std::size_t>(best.feature) * s;
    // The cut is the first cell of the right side. With 4 slots, feature 2 and bin 1, first is 8
    // and cut is 10: cells 8 and 9 go left, 10 and 11 right.
    const std::size_t cut = first + static_cast<std::size_t>(best.bin) + 1;
    const std::int64_t n_left = std::accumulate(h.counts.begin() + static_cast<std::ptrdiff_t>(first),
                                                h.counts.begin() + static_cast<std::ptrdiff_t>(cut), std::int64_t{0});
    const std::int64_t n_right = node.count - n_left;
    // The leaf minimum is tested on the integer counts of the chosen cut, and either side falling
    // short rejects the split.
    if (!queue_.fits_leaf_minimum(static_cast<std::size_t>(n_left)) ||
        !queue_.fits_leaf_minimum(static_cast<std::size_t>(n_right))) {
        return false;
    }
    const std::int32_t left = tree_.split(node.index, best);
    queue_.push(pelm::PendingNode{left, 0, static_cast<std::size_t>(n_left), depth_ + 1});
    queue_.push(pelm::PendingNode{left + 1, 0, static_cast<std::size_t>(n_right), depth_ + 1});
    // Covers are appended left then right, like the node indices left and left + 1, which keeps
    // covers_ aligned with the tree's nodes.
    covers_.push_back(static_cast<double>(n_left));
    covers_.push_back(static_cast<double>(n_right));
    out.feature[i] = best.feature;
    out.bin[i] = best.bin;
    // This is a position in the next level, not a tree node index; the right child follows at the
    // next position.
    out.left[i] = static_cast<std::int32_t>(next.size());
    // The children's totals are sums of the parent's cells on either side of the cut.
    std::shared_ptr<const NodeHistogram> parent = std::make_shared<NodeHistogram>(std::move(*node.hist));
    // The cells now belong to parent and h no longer refers to a live histogram, so the child
    // totals below read from parent.
    node.hist.reset();
    next.push_back(Node{left, n_left, parent->sums.rounded_sum(first, cut), parent, nullptr});
    next.push_back(Node{left + 1, n_right, parent->sums.rounded_sum(cut, first + s), parent, nullptr});
    return true;
}

// A leaf keeps the -1 that decide put in out.left, which is how the workers tell it from a split.
void LevelTree::make_leaf(const Node& node, LevelDecisions& out, std::size_t i) {
    tree_.leaf(node.index, queue_.add_leaf());
    if (leaves_.newton) {
        out.leaf[i] = node.index;  // the value comes with the hessian sums
        const std::size_t at = static_cast<std::size_t>(node.index);
        // Only leaves extend this vector; indices of split nodes in between hold 0.0 and are not
        // read later.
        if (leaf_sums_.size() <= at) leaf_sums_.resize(at + 1, 0.0);
        leaf_sums_[at] = node.sum;
        return;
    }
    const double value = pelm::unit_leaf_value(node.sum, static_cast<std::size_t>(node.count));
    tree_.nodes()[static_cast<std::size_t>(node.index)].value = value;
    out.value[i] = value;
}

// Each worker's list needs one cell per tree node, splits included, because cells are matched by
// node index. A call while the tree is growing, without Newton leaves, or a second time throws.
std::vector<double> LevelTree::finish_leaves(const std::vector<TermList>& hessians) {
    if (!waits_for_leaves()) throw std::logic_error("the tree waits for no leaf sums");
    std::vector<pelm::TreeNode>& nodes = tree_.nodes();
    const ExactTable h = ExactTable::merge(hessians, 0, nodes.size());
    std::vector<double> values(nodes.size(), 0.0);
    for (std::size_t c = 0; c < nodes.size(); ++c) {
        if (!nodes[c].is_leaf) continue;
        values[c] = newton_step(leaf_sums_[c], h.rounded(c), leaves_.min_hessian, leaves_.scale);
        nodes[c].value = values[c];
    }
    leaves_set_ = true;
    return values;
}

// Runs after every old entry has been popped, so the queue's head is the first node of the new
// level. An empty level leaves nothing to compute, and done() turns true.
void LevelTree::plan_level() {
    const std::size_t m = level_.size();
    wanted_.assign(m, false);
    computed_.assign(m, -1);
    n_computed_ = 0;
    // Whether a node may split can only turn false before its turn, so the
    // nodes refused now need no histograms.
    for (std::size_t i = 0; i < m; ++i) wanted_[i] = queue_.may_split(queue_.head() + i);
    // Of two siblings the workers histogram the smaller; the larger, when
    // wanted, is derived from the parent.
    for (std::size_t i = 0; i + 1 < m; i += 2) {
        // When neither sibling may split, both become leaves from the count and sum they already
        // carry, and the workers count nothing for them.
        if (!wanted_[i] && !wanted_[i + 1]) continue;
        // Rows of 70 and 30 select the right child; a tie such as 40 and 40 selects the left. The
        // numbers handed out are the block positions that merge reads.
        const std::size_t smaller = level_[i + 1].count < level_[i].count ? i + 1 : i;
        computed_[smaller] = n_computed_++;
    }
}

// Walks the nodes in index order, so covers_ lines up without reordering. Fields that do not apply
// get fixed fillers: -1 for a leaf's feature and left link, 0.0 for its threshold and for a
// split's value.
PlainTree LevelTree::record() {
    PlainTree t;
    for (const pelm::TreeNode& node : tree_.nodes()) {
        t.feature.push_back(node.is_leaf ? -1 : node.feature);
        t.threshold.push_back(node.is_leaf ? 0.0 : node.threshold);
        t.left.push_back(node.is_leaf ? -1 : node.left);
        t.value.push_back(node.is_leaf ? node.value : 0.0);
    }
    t.importances = tree_.importances();
    t.covers = covers_;
    return t;
}

}  // namespace ostrel::distributed
