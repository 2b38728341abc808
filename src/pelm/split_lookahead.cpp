/*
 * Searches waiting tree nodes in batches, in queue order, and reorders each split node's rows at
 * once so that its left rows come first. A call to reach with an unvisited entry starts a batch:
 * nodes are gathered, their continuous splits found, and partition_batch then weighs the binary
 * columns and moves the rows. Results go into the shared GrowBuffers under the queue entry, so
 * best and left_rows may be asked only after reach has covered that entry. Under the subtracting
 * rule, children are taken in pairs and their parents' histograms released after the batch.
 */
#include "pelm/split_lookahead.h"

#include <algorithm>

#include "pelm/missing_bin.h"
#include "pelm/parallel.h"
#include "pelm/row_partition.h"

namespace pelm {

// Each factor is widened before multiplying, so the products wrap modulo 2^64 instead of
// overflowing a signed type. At depth 0 and index 0 both products vanish and the seed is
// random_state itself, sign-extended.
std::uint64_t node_seed(std::int32_t depth, std::int32_t random_state, std::int32_t node_index) {
    const std::uint64_t d = static_cast<std::uint64_t>(static_cast<std::int64_t>(depth));
    const std::uint64_t rs = static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
    const std::uint64_t idx = static_cast<std::uint64_t>(static_cast<std::int64_t>(node_index));
    return (d * 40503ULL) ^ rs ^ (idx * 2654435761ULL);
}

// Raw pointers are kept into buffers.rows and params.monotone, so neither may be reallocated while
// this object lives.
SplitLookahead::SplitLookahead(GrowBuffers& buffers, const GrowData& data, const TreeParams& params)
    : buffers_(buffers),
      data_(data),
      params_(params),
      order_(buffers.rows.data()),
      batch_cap_(BatchSplitSearch::max_nodes(data.continuous.size())),
      subtract_(params.histograms == HistogramRule::Subtract),
      directions_(params.monotone.empty() ? nullptr : params.monotone.data()),
      interactions_(params.interaction_groups, data.continuous, data.binary, data.X.cols()) {
    if (subtract_) {
        buffers.sibling_search.start(data.continuous.size(), data.w != nullptr);
        batch_cap_ = SiblingSplitSearch::max_jobs(data.continuous.size());
    }
}

// Entries below searched_until_ were already visited, including those skipped as unable to split.
// A batch begins at searched_until_, so entries are expected to be reached in increasing order.
void SplitLookahead::reach(const ExpansionQueue& queue, std::size_t entry) {
    if (entry >= searched_until_) search_batch(queue);
}

void SplitLookahead::start_batch(const ExpansionQueue& queue) {
    GrowBuffers& buf = buffers_;
    // The arrays only grow, and growing may move them: a reference obtained from best() must not
    // be held across a later reach().
    if (buf.searched.size() < queue.size()) {
        buf.searched.resize(queue.size());
        buf.left_rows.resize(queue.size());
    }
    buf.entries.clear();
}

// A node is searched unless it surely will not split (ExpansionQueue::may_split).
void SplitLookahead::search_batch(const ExpansionQueue& queue) {
    if (subtract_) {
        search_batch_subtracting(queue);
        return;
    }
    GrowBuffers& buf = buffers_;
    buf.batch.clear();
    start_batch(queue);
    std::vector<std::size_t>& entries = buf.entries;
    while (searched_until_ < queue.size() && buf.batch.size() < batch_cap_) {
        const std::size_t e = searched_until_++;
        // The buffers can still hold a result from an earlier use, so the slot is reset before
        // may_split can skip the node; a skipped node then reads as not found.
        buf.searched[e] = SplitCandidate{};
        if (!queue.may_split(e)) continue;
        const PendingNode& p = queue[e];
        NodeSearch ns;
        ns.rows = NodeRows{order_ + p.begin, p.count(), data_.y, data_.w};
        ns.seed = node_seed(p.depth, params_.random_state, p.node);
        ns.allowed = interactions_.continuous_mask(p.interactions);
        buf.batch.push_back(ns);
        entries.push_back(e);
    }
    buf.search.run(buf.batch, data_.codes, data_.continuous, data_.edges, params_.min_samples_leaf,
                   params_.split_strategy, directions_);
    // entries[j] and batch[j] were pushed together, so j links a result to its queue entry. This
    // must precede partition_batch, which compares these results with the binary candidates.
    for (std::size_t j = 0; j < entries.size(); ++j) buf.searched[entries[j]] = buf.batch[j].result;
    partition_batch(queue, entries);
}

void SplitLookahead::add_job(const ExpansionQueue& queue, std::size_t entry, bool search, std::int64_t sibling) {
    const PendingNode& p = queue[entry];
    SiblingJob job;
    job.entry = entry;
    job.rows = NodeRows{order_ + p.begin, p.count(), data_.y, data_.w};
    job.seed = node_seed(p.depth, params_.random_state, p.node);
    job.allowed = interactions_.continuous_mask(p.interactions);
    job.search = search;
    job.sibling = sibling;
    // A root has parent -1, clamped to 0 here only to fit the unsigned field; its sibling is -1,
    // so the value is not used for subtraction.
    job.parent = static_cast<std::size_t>(std::max<std::int64_t>(p.parent, 0));
    buffers_.jobs.push_back(job);
    // Jobs that are only summed stay out of entries, so their rows are never partitioned.
    if (search) buffers_.entries.push_back(entry);
}

// The children of one split. When their parent's histograms are kept and the
// larger child may split, the smaller child's are summed (searched only if
// it may split too) and the larger's subtracted from the parent's; otherwise
// each child that may split is summed from its rows.
void SplitLookahead::add_pair(const ExpansionQueue& queue, std::size_t left, std::size_t right) {
    const std::size_t parent = static_cast<std::size_t>(queue[left].parent);
    // Recorded even when neither child gets a job, so that the parent's histograms are still
    // released after the batch.
    buffers_.parents.push_back(parent);
    const bool left_splits = queue.may_split(left);
    const bool right_splits = queue.may_split(right);
    // With 40 rows left and 60 right, the left child is summed and the right one derived; on a tie
    // the left counts as the smaller.
    const bool left_smaller = queue[left].count() <= queue[right].count();
    const std::size_t small = left_smaller ? left : right;
    const std::size_t large = left_smaller ? right : left;
    const bool large_splits = left_smaller ? right_splits : left_splits;
    const bool small_splits = left_smaller ? left_splits : right_splits;
    if (large_splits && buffers_.sibling_search.has(parent)) {
        add_job(queue, small, small_splits, -1);
        // The index is computed before add_job pushes, so it names the smaller child's job: if
        // that was pushed as job 5, size is 6 and sibling is 5.
        add_job(queue, large, true, static_cast<std::int64_t>(buffers_.jobs.size() - 1));
        return;
    }
    if (left_splits) add_job(queue, left, true, -1);
    if (right_splits) add_job(queue, right, true, -1);
}

void SplitLookahead::search_batch_subtracting(const ExpansionQueue& queue) {
    GrowBuffers& buf = buffers_;
    buf.jobs.clear();
    buf.parents.clear();
    start_batch(queue);
    while (searched_until_ < queue.size() && buf.jobs.size() < batch_cap_) {
        const std::size_t e = searched_until_++;
        buf.searched[e] = SplitCandidate{};
        if (queue[e].parent < 0) {
            if (queue.may_split(e)) add_job(queue, e, true, -1);
            continue;
        }
        // Children are pushed together, so a left child's sibling waits
        // right behind it.
        const std::size_t right = searched_until_++;
        buf.searched[right] = SplitCandidate{};
        add_pair(queue, e, right);
    }
    buf.sibling_search.run(buf.jobs, data_.codes, data_.continuous, data_.edges, params_.min_samples_leaf,
                           params_.split_strategy, directions_);
    for (const SiblingJob& job : buf.jobs) {
        if (job.search) buf.searched[job.entry] = job.result;
    }
    // Released only after run, which reads the parents' histograms for the subtractions.
    for (const std::size_t parent : buf.parents) buf.sibling_search.release(parent);
    partition_batch(queue, buf.entries);
}

void SplitLookahead::forget(std::size_t entry) {
    if (subtract_) buffers_.sibling_search.release(entry);
}

void SplitLookahead::consider_binary(const PendingNode& node, std::size_t entry) {
    SplitCandidate& best = buffers_.searched[entry];
    const SplitCandidate binary =
        binary_split_search(NodeRows{order_ + node.begin, node.count(), data_.y, data_.w}, data_.X, data_.binary,
                            SplitLimits{directions_, interactions_.binary_mask(node.interactions)});
    // The strict comparison keeps the continuous split on equal gains.
    if (binary.found && (!best.found || binary.gain > best.gain)) best = binary;
}

void SplitLookahead::partition_batch(const ExpansionQueue& queue, const std::vector<std::size_t>& entries) {
    std::vector<PartitionJob>& jobs = buffers_.partitions;
    jobs.clear();
    std::vector<std::size_t>& split_entries = buffers_.split_entries;
    split_entries.clear();
    for (const std::size_t e : entries) {
        const PendingNode& p = queue[e];
        consider_binary(p, e);
        const SplitCandidate& best = buffers_.searched[e];
        if (!best.found) continue;
        const double* col = data_.X.data() + static_cast<Eigen::Index>(best.feature) * data_.X.outerStride();
        jobs.push_back(PartitionJob{order_ + p.begin, p.count(), col, best.threshold,
                                    buffers_.spare.data() + p.begin, 0});
        jobs.back().missing_left = params_.missing_directions && best.missing_left;
        by_codes(best, jobs.back());
        split_entries.push_back(e);
    }
    partition_nodes(jobs);
    // jobs runs parallel to split_entries, not to entries, because nodes without a split were
    // skipped above.
    for (std::size_t j = 0; j < jobs.size(); ++j) buffers_.left_rows[split_entries[j]] = jobs[j].n_left;
}

// A split on a column of more than two edges sends left exactly the codes up
// to its bin (its threshold is the largest value below the next edge), and
// its missing code when it sends missing values left. Two-edged columns
// code by their midpoint and keep the value test.
void SplitLookahead::by_codes(const SplitCandidate& best, PartitionJob& job) const {
    // The job points at the categories inside buffers_.searched, so that array must not be resized
    // until partition_nodes has finished.
    if (best.categorical) job.levels = &best.categories;
    if (data_.column_codes == nullptr || best.is_binary || (best.bin < 0 && !best.categorical)) return;
    // Edges and code columns go by position in the continuous list, not by feature number: with
    // continuous {2, 5, 7}, feature 5 uses edges[1] and code column 1.
    const auto at = std::find(data_.continuous.begin(), data_.continuous.end(), best.feature);
    const std::size_t k = static_cast<std::size_t>(at - data_.continuous.begin());
    if (at == data_.continuous.end() || data_.edges[k].size() <= 2) return;
    job.codes = data_.column_codes->data() + static_cast<Eigen::Index>(k) * data_.column_codes->rows();
    // A categorical split carries bin -1, which would wrap to 255 in the unsigned byte, hence the
    // floor at 0.
    job.bin = static_cast<std::uint8_t>(std::max(best.bin, 0));
    if (has_missing_bin(data_.edges[k])) job.missing_code = static_cast<std::int32_t>(missing_code(data_.edges[k]));
}

void SplitLookahead::unsplit(const PendingNode& node, std::size_t n_left) {
    std::int32_t* rows = order_ + node.begin;
    const std::size_t count = node.count();
    // std::merge cannot write over its own input, so the result passes through the spare buffer.
    // Left rows {3, 7} and right rows {1, 9} become {1, 3, 7, 9}. It writes from the start of the
    // buffer, not at node.begin, so it must not overlap with a running partition.
    std::merge(rows, rows + n_left, rows + n_left, rows + count, buffers_.spare.data());
    std::copy_n(buffers_.spare.data(), count, rows);
}

}  // namespace pelm
