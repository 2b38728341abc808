#pragma once
// One tree of a data-parallel fit, grown level by level on the driver from
// the workers' histograms, by the in-memory grower's own rules: the
// expansion queue says which node may split (pelm::ExpansionQueue), the
// split kernel picks from filled histograms (pelm::pick_continuous_split)
// with the node's seed (pelm::node_seed), leaves take the grower's value
// (pelm::unit_leaf_value) and the nodes and importances are assembled like
// the grower's (pelm::TreeAssembly).
//
// Every histogram cell is an exact sum kept unrounded (ExactTable), so the
// workers histogram only the smaller child of each split: the larger one is
// its parent's histogram minus its sibling's, exactly. A split's children
// take their row counts and totals from the parent's cells. Cells are
// rounded once, when a split is picked from them, so the tree does not
// depend on how the rows are spread over the workers.
//
// The cells carry no sums of squares. A split's gain is the drop in summed
// squared deviations, (Q - S²/n) - (Q_L - S_L²/l) - (Q_R - S_R²/r), and the
// sums of squares Q cancel out of it; the kernel gets zeros for them and
// computes S_L²/l + S_R²/r - S²/n, the same gain without Q's cancellation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "distributed/exact_table.h"
#include "distributed/plain_model.h"
#include "pelm/grow_state.h"
#include "pelm/tree_assembly.h"
#include "pelm/tree_params.h"

namespace ostrel::distributed {

// One worker's histograms of the nodes it was asked for at one level of one
// tree: cell (p, k, b) = (p * d + k) * slots + b of the p-th such node.
struct WorkerLevel {
    const std::int64_t* counts = nullptr;
    TermList sums;
};

// What the workers do with a level's rows, per node of the level: a split
// sends the rows of code above `bin` in column `feature` to the node
// left + 1 of the next level, the others to `left`; a leaf (left < 0) adds
// its value, times the learning rate, to its rows' scores, or, when its
// value waits for the whole tree (Newton leaves), leaf >= 0 is its tree
// node, which its rows remember.
struct LevelDecisions {
    std::vector<std::int32_t> feature, bin, left, leaf;
    std::vector<double> value;
};

// The exact histograms of one node: per column and bin, the rows and the
// sum of their pseudo-residuals.
struct NodeHistogram {
    std::vector<std::int64_t> counts;
    ExactTable sums;

    NodeHistogram minus(const NodeHistogram& other) const;
};

// How a LevelTree sets its leaf values: the grower's mean pseudo-residual,
// or a Newton step once the tree is grown, from the leaf's sum of
// pseudo-residuals (its histogram total) and the workers' exact sums of its
// hessians.
struct LeafSetting {
    bool newton = false;
    double min_hessian = 1e-3;
    double scale = 1.0;
};

class LevelTree {
public:
    // params: the round's tree limits and this tree's seed; n_rows: the rows
    // of the root; d columns, `slots` histogram slots per column.
    LevelTree(const pelm::TreeParams& params, std::int64_t n_rows, std::int32_t d, std::int32_t slots,
              LeafSetting leaves = {});

    bool done() const { return level_.empty(); }
    // Grown, with Newton leaves still waiting for the workers' leaf sums.
    bool waits_for_leaves() const { return leaves_.newton && done() && !leaves_set_; }
    std::int32_t n_nodes() const { return static_cast<std::int32_t>(tree_.nodes().size()); }
    // Per node of the current level: its position among the nodes the
    // workers histogram, or -1.
    const std::vector<std::int32_t>& computed() const { return computed_; }
    std::int32_t n_computed() const { return n_computed_; }

    // Decides every node of the current level from the workers' histograms
    // of the computed nodes (edges: every column's bin edges) and moves to
    // the next level.
    LevelDecisions decide(const std::vector<WorkerLevel>& parts, const std::vector<std::vector<double>>& edges);

    // Sets the Newton leaves from every worker's hessian sums by node index
    // (term lists): returns every node's value (0 for splits), what the
    // waiting rows' scores take.
    std::vector<double> finish_leaves(const std::vector<TermList>& hessians);

    // The grown tree, importances normalised as the grower's.
    PlainTree record();

private:
    struct Node {
        std::int32_t index;   // in the tree's node vector
        std::int64_t count;
        double sum;           // rounded total of the node's pseudo-residuals
        std::shared_ptr<const NodeHistogram> parent;  // the split's, for the sibling's subtraction
        std::unique_ptr<NodeHistogram> hist;
    };

    std::vector<NodeHistogram> merge(const std::vector<WorkerLevel>& parts) const;
    void attach_histograms(std::vector<NodeHistogram> merged);
    // Splits node i of the level when its histograms offer a split that
    // leaves both sides the leaf minimum; false otherwise.
    bool split_node(Node& node, const std::vector<std::vector<double>>& edges, std::vector<Node>& next,
                    LevelDecisions& out, std::size_t i);
    void make_leaf(const Node& node, LevelDecisions& out, std::size_t i);
    void plan_level();

    pelm::TreeParams params_;
    LeafSetting leaves_;
    bool leaves_set_ = false;
    std::vector<double> leaf_sums_;  // by node index: a Newton leaf's sum of pseudo-residuals
    std::int32_t d_, slots_, depth_ = 0;
    pelm::ExpansionQueue queue_;
    pelm::TreeAssembly tree_;
    std::vector<double> covers_;
    std::vector<std::int32_t> features_;
    std::vector<Node> level_;
    std::vector<bool> wanted_;
    std::vector<std::int32_t> computed_;
    std::int32_t n_computed_ = 0;
};

}  // namespace ostrel::distributed
