#pragma once
// The state a tree build shares between its steps (TreeGrower): what it
// reads, the nodes waiting in its breadth-first queue with the rule that
// decides whether one may still split, and the working storage of the
// builds on one thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelm/batch_split_search.h"
#include "pelm/bin_codes.h"
#include "pelm/interaction_sets.h"
#include "pelm/matrix_view.h"
#include "pelm/row_partition.h"
#include "pelm/sibling_split_search.h"
#include "pelm/split_search.h"
#include "pelm/tree_params.h"

namespace pelm {

// What one build reads. Column k of `codes` holds the codes of
// continuous[k], binned by edges[k]; `w` is null for unit weights.
struct GrowData {
    const MatrixView& X;
    const BinCodes& codes;
    const std::vector<std::int32_t>& continuous;
    const std::vector<std::int32_t>& binary;
    const double* y;
    const double* w;
    const std::vector<std::vector<double>>& edges;
    const ColumnCodes* column_codes = nullptr;  // the codes a column after another, or none
};

// A node waiting to be split or made a leaf: its rows are order[begin, end),
// the groups of columns it may still split on are set `interactions` of the
// build's InteractionSets.
struct PendingNode {
    std::int32_t node;
    std::size_t begin;
    std::size_t end;
    std::int32_t depth;
    std::int32_t interactions = InteractionSets::kRoot;
    // The queue entry of the node's parent (-1 for the root). A split's
    // children are pushed together, left first, so they are adjacent entries.
    std::int64_t parent = -1;

    std::size_t count() const { return end - begin; }
};

// Nodes in breadth-first order. Entries stay after their turn (the queue
// position indexes the lookahead's results), `head` is the next to decide.
class ExpansionQueue {
public:
    ExpansionQueue(const TreeParams& params, std::size_t room)
        : max_depth_(params.max_depth), max_leaves_(params.max_leaves), min_leaf_(params.min_samples_leaf) {
        entries_.reserve(room);
    }

    void push(const PendingNode& node) { entries_.push_back(node); }
    const PendingNode& operator[](std::size_t entry) const { return entries_[entry]; }
    std::size_t size() const { return entries_.size(); }
    std::size_t head() const { return head_; }
    bool done() const { return head_ >= entries_.size(); }
    void pop() { ++head_; }

    // Whether the node at `entry` may split now: it has rows for two leaves
    // of the leaf minimum, depth left, and room under the leaf cap even if
    // every node waiting behind it splits. Leaves and waiting nodes only grow
    // until a node's turn, so a node refused ahead of its turn is refused at
    // it. With a leaf minimum below 1 even empty nodes split (into empty
    // leaves of value 0); check_tree_capacity bounds how far that goes.
    bool may_split(std::size_t entry) const {
        const PendingNode& p = entries_[entry];
        const std::int64_t waiting_after = static_cast<std::int64_t>(entries_.size() - entry - 1);
        return static_cast<std::int64_t>(p.count()) >= 2 * static_cast<std::int64_t>(min_leaf_) &&
               p.depth < max_depth_ && static_cast<std::int64_t>(leaves_) + waiting_after + 1 < max_leaves_;
    }
    bool fits_leaf_minimum(std::size_t rows) const { return static_cast<std::int64_t>(rows) >= min_leaf_; }

    // Numbers a new leaf (in order of creation).
    std::int32_t add_leaf() { return leaves_++; }
    std::int32_t leaves() const { return leaves_; }

private:
    std::vector<PendingNode> entries_;
    std::size_t head_ = 0;
    std::int32_t leaves_ = 0;
    std::int32_t max_depth_;
    std::int64_t max_leaves_;
    std::int64_t min_leaf_;
};

// Working storage of the builds on one thread, kept from build to build so
// that a boosting loop's trees do not allocate (and fault in) fresh pages for
// every tree. Every node's rows are a range of `rows`, in increasing row
// order; `spare` takes a split's right side while its left side is compacted
// in place.
struct GrowBuffers {
    std::vector<std::int32_t> rows, spare;
    BatchSplitSearch search;
    std::vector<NodeSearch> batch;
    SiblingSplitSearch sibling_search;
    std::vector<SiblingJob> jobs;
    std::vector<std::size_t> parents;      // entries whose children a batch visited
    std::vector<SplitCandidate> searched;  // per queue entry
    std::vector<std::size_t> left_rows;    // per queue entry, when its split was applied ahead
    std::vector<std::size_t> split_entries;  // entries of a batch's partitioned nodes
    std::vector<PartitionJob> partitions;  // those nodes' partitions
    std::vector<std::size_t> entries;      // queue entries of the batch being searched
    std::vector<PendingNode> leaf_nodes;   // in leaf id order

    void reserve(std::size_t n) {
        if (rows.size() < n) rows.resize(n);
        if (spare.size() < n) spare.resize(n);
    }

    // The calling thread's buffers.
    static GrowBuffers& local();
};

}  // namespace pelm
