#pragma once
// The batched split search of a tree build. Waiting nodes are searched a
// batch at a time ahead of their turn (their rows are final once they
// wait), their continuous histograms filled together on the engine's
// threads (BatchSplitSearch); each searched node's best split, continuous
// or binary, is then applied to its rows right away. The batch's nodes hold
// disjoint ranges of the row order (and of the spare buffer), so they are
// partitioned side by side, the larger ones on several threads each, the
// smaller ones a node per task. A node whose split is refused at its turn
// gets its row order back (unsplit).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelm/grow_state.h"
#include "pelm/split_search.h"
#include "pelm/tree_params.h"

namespace pelm {

// Seed of a node's random split choices: its depth, the tree's seed and its
// node index, mixed in unsigned 64-bit arithmetic (both signed numbers
// sign-extended).
std::uint64_t node_seed(std::int32_t depth, std::int32_t random_state, std::int32_t node_index);

class SplitLookahead {
public:
    SplitLookahead(GrowBuffers& buffers, const GrowData& data, const TreeParams& params);

    // Searches the next batch of waiting nodes unless `entry` has its result.
    void reach(const ExpansionQueue& queue, std::size_t entry);

    // The best split of a searched entry (not found for a node that surely
    // does not split) and, when found, the rows its split sent left: the
    // entry's range then holds its left rows first.
    const SplitCandidate& best(std::size_t entry) const { return buffers_.searched[entry]; }
    std::size_t left_rows(std::size_t entry) const { return buffers_.left_rows[entry]; }

    // Both sides of a partitioned node hold increasing rows, so merging them
    // gives back the node's row order.
    void unsplit(const PendingNode& node, std::size_t n_left);
    // The entry became a leaf: its children will never need its histograms.
    void forget(std::size_t entry);

    // The interaction set of the children of `node` split by `best`.
    std::int32_t children_interactions(const PendingNode& node, const SplitCandidate& best) {
        return interactions_.after_split(node.interactions, best.feature);
    }

private:
    // Moves `job`'s rows by the split column's codes when that routes the
    // same rows as its values.
    void by_codes(const SplitCandidate& best, PartitionJob& job) const;
    void search_batch(const ExpansionQueue& queue);
    // search_batch with HistogramRule::Subtract: siblings are visited as a
    // pair, the larger one's histograms derived from the smaller's.
    void search_batch_subtracting(const ExpansionQueue& queue);
    void add_pair(const ExpansionQueue& queue, std::size_t left, std::size_t right);
    void add_job(const ExpansionQueue& queue, std::size_t entry, bool search, std::int64_t sibling);
    void start_batch(const ExpansionQueue& queue);
    void partition_batch(const ExpansionQueue& queue, const std::vector<std::size_t>& entries);
    // Makes the binary search's candidate the entry's best when it gains more.
    void consider_binary(const PendingNode& node, std::size_t entry);

    GrowBuffers& buffers_;
    const GrowData& data_;
    const TreeParams& params_;
    std::int32_t* order_;
    std::size_t searched_until_ = 0;
    std::size_t batch_cap_;
    bool subtract_;
    const std::int8_t* directions_;  // the params' monotone directions, null without
    InteractionSets interactions_;
};

}  // namespace pelm
