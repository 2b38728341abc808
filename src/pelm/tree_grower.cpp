/*
 * Grows one tree in a single pass over a queue of nodes. grow() checks its inputs, lays the row
 * numbers out in the calling thread's buffers and queues the root; decide_node then takes one node
 * per call and either queues two children or records a leaf. Queue, lookahead and tree share one
 * picture of a node: a half-open range of the row order plus an index into the node list. Leaf
 * values, covers and the row map are filled only after the loop, when the ranges are final.
 */
#include "pelm/tree_grower.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "pelm/grow_state.h"
#include "pelm/interaction_sets.h"
#include "pelm/parallel.h"
#include "pelm/split_lookahead.h"
#include "pelm/tree_assembly.h"
#include "pelm/tree_leaves.h"

namespace pelm {

// One set of buffers per thread, kept between builds, so its storage is reused but its contents
// are left over from the previous tree. Two builds must not overlap on one thread.
GrowBuffers& GrowBuffers::local() {
    thread_local GrowBuffers buffers;
    return buffers;
}

namespace {

// With d = 3 the indices 0, 1 and 2 pass, while -1 and 3 throw. Repeated indices are not rejected.
void check_feature_list(const std::vector<std::int32_t>& features, Eigen::Index d, const char* what) {
    for (const std::int32_t f : features) {
        if (f < 0 || f >= d) {
            throw std::invalid_argument(std::string("TreeGrower::grow: ") + what + " feature index " +
                                        std::to_string(f) + " outside 0.." + std::to_string(d - 1));
        }
    }
}

// Compares shapes only; the values of targets, codes and weights are not looked at.
void check_sizes(const GrowData& in, Eigen::Index y_size, const Eigen::VectorXd* w) {
    const Eigen::Index n = in.X.rows();
    if (y_size != n) {
        throw std::invalid_argument("TreeGrower::grow: y has " + std::to_string(y_size) + " entries, X has " +
                                    std::to_string(n) + " rows");
    }
    if (w != nullptr && w->size() != n) {
        throw std::invalid_argument("TreeGrower::grow: sample_weight has " + std::to_string(w->size()) +
                                    " entries, X has " + std::to_string(n) + " rows");
    }
    // The code matrix has one column per continuous feature, not per column of X; binary features
    // have none.
    const std::size_t c = in.continuous.size();
    if (in.codes.rows() != n || in.codes.cols() != static_cast<Eigen::Index>(c)) {
        throw std::invalid_argument("TreeGrower::grow: code matrix is " + std::to_string(in.codes.rows()) + " x " +
                                    std::to_string(in.codes.cols()) + ", expected " + std::to_string(n) + " x " +
                                    std::to_string(c));
    }
    // Row numbers are stored as int32 in the row order.
    if (n > INT32_MAX) throw std::invalid_argument("TreeGrower::grow: too many rows");
    if (in.column_codes != nullptr &&
        (in.column_codes->rows() != in.codes.rows() || in.column_codes->cols() != in.codes.cols())) {
        throw std::invalid_argument("TreeGrower::grow: column codes are " + std::to_string(in.column_codes->rows()) +
                                    " x " + std::to_string(in.column_codes->cols()) + ", the code matrix " +
                                    std::to_string(in.codes.rows()) + " x " + std::to_string(in.codes.cols()));
    }
    check_feature_list(in.continuous, in.X.cols(), "continuous");
    check_feature_list(in.binary, in.X.cols(), "binary");
    // Surplus edge lists are accepted, a missing one is not.
    if (in.edges.size() < c) {
        throw std::invalid_argument("TreeGrower::grow: " + std::to_string(in.edges.size()) + " edge lists for " +
                                    std::to_string(c) + " continuous features");
    }
}

// Decides the node at the queue's head: it splits when its searched split is
// still allowed at its turn and leaves both sides the leaf minimum, else it
// becomes the next leaf.
void decide_node(ExpansionQueue& queue, SplitLookahead& lookahead, TreeAssembly& tree,
                 std::vector<PendingNode>& leaf_nodes) {
    const std::size_t entry = queue.head();
    lookahead.reach(queue, entry);
    // A copy, since the node is still needed after its entry is popped and its children are
    // queued.
    const PendingNode p = queue[entry];
    const bool may_split = queue.may_split(entry);
    queue.pop();
    const SplitCandidate& best = lookahead.best(entry);
    if (best.found) {
        const std::size_t n_left = lookahead.left_rows(entry);
        // With a minimum of 20, a node of 60 rows may split 25/35 but not 45/15.
        if (may_split && queue.fits_leaf_minimum(n_left) && queue.fits_leaf_minimum(p.count() - n_left)) {
            const std::int32_t left = tree.split(p.node, best);
            // A range 100..160 with 25 left rows gives the children 100..125 and 125..160.
            const std::size_t mid = p.begin + n_left;
            const std::int32_t interactions = lookahead.children_interactions(p, best);
            // The parent is named by its queue entry, not by its index in the tree.
            const std::int64_t parent = static_cast<std::int64_t>(entry);
            queue.push(PendingNode{left, p.begin, mid, p.depth + 1, interactions, parent});
            queue.push(PendingNode{left + 1, mid, p.end, p.depth + 1, interactions, parent});
            return;
        }
        // The lookahead has already partitioned these rows into a left and a right run. As a leaf
        // they must increase over the whole range again, because leaf_of_rows bisects them.
        lookahead.unsplit(p, n_left);
        lookahead.forget(entry);
    }
    tree.leaf(p.node, queue.add_leaf());
    leaf_nodes.push_back(p);
}

}  // namespace

GrownTree TreeGrower::grow(const MatrixView& X, const BinCodes& X_binned,
                           const std::vector<std::int32_t>& continuous_features,
                           const std::vector<std::int32_t>& binary_features, const Eigen::VectorXd& y,
                           const std::vector<std::vector<double>>& edges, const Eigen::VectorXd* sample_weight,
                           const ColumnCodes* column_codes) const {
    const double* w = sample_weight == nullptr ? nullptr : sample_weight->data();
    const GrowData data{X, X_binned, continuous_features, binary_features, y.data(), w, edges, column_codes};
    check_sizes(data, y.size(), sample_weight);
    check_monotone_directions(params_.monotone, X.cols());
    check_interaction_groups(params_.interaction_groups, X.cols());
    check_tree_capacity(params_.max_depth, params_.max_leaves, params_.min_samples_leaf);

    // Room for the largest tree the leaf cap allows, but never more than a
    // tree over n rows can use: deep configurations would otherwise reserve
    // gigabytes up front.
    const std::size_t n_rows = static_cast<std::size_t>(X.rows());
    // 50 leaves over 1000 rows reserve 100 nodes, over 10 rows only 21. Widening before doubling
    // keeps a huge leaf cap from overflowing.
    const std::int64_t node_room = std::min<std::int64_t>(2 * static_cast<std::int64_t>(params_.max_leaves),
                                                          2 * static_cast<std::int64_t>(n_rows) + 1);
    const std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(node_room, 1));

    // Every node's rows are a range of one row order, in increasing row order
    // (a split partitions its range stably into its children's ranges).
    GrowBuffers& buf = GrowBuffers::local();
    buf.reserve(n_rows);
    std::int32_t* order = buf.rows.data();
    // Tasks write through the captured pointer; calling GrowBuffers::local() inside them would
    // give another thread its own buffers.
    parallel_ranges(static_cast<std::int64_t>(n_rows), kParallelElements, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) order[i] = static_cast<std::int32_t>(i);
    });
    // Drops the leaves of the previous tree grown on this thread.
    buf.leaf_nodes.clear();

    ExpansionQueue queue(params_, room);
    // Node 0 is the root that TreeAssembly creates in its constructor; it covers all rows at depth
    // 0.
    queue.push(PendingNode{0, 0, n_rows, 0});
    TreeAssembly tree(X.cols(), room, params_.missing_directions);
    SplitLookahead lookahead(buf, data, params_);
    while (!queue.done()) decide_node(queue, lookahead, tree, buf.leaf_nodes);

    PartitionTree::Parts parts;
    fill_leaves(tree.nodes(), parts.covers, buf.leaf_nodes, order, data.y, w, n_rows);
    GrownTree grown;
    // Reads the leaf ids from the nodes, so it must run before they are moved out below.
    grown.leaf_of_row = leaf_of_rows(tree.nodes(), buf.leaf_nodes, order, n_rows);
    parts.nodes = std::move(tree.nodes());
    parts.category_sets = std::move(tree.category_sets());
    parts.n_features = static_cast<std::int32_t>(X.cols());
    parts.n_leaves = queue.leaves();
    // Moves the importances out, so it can be called just once per tree. Gains of 3 and 1 on two
    // columns become 0.75 and 0.25.
    parts.feature_importances = tree.importances();
    parts.binary_features = binary_features;
    parts.binning.features = continuous_features;
    if (keep_edges_ == TreeEdges::Copy) parts.binning.edges = edges;
    parts.binning.n_bins = params_.n_bins;
    grown.tree = PartitionTree(std::move(parts));
    return grown;
}

}  // namespace pelm
