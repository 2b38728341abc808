#pragma once
// Continuous split searches of several tree nodes at once, with the larger
// child of a split taking its histograms by subtraction: its parent's minus
// its smaller sibling's, which alone are summed from rows. Histograms carry
// no sums of squares (GradBin), so a gain is split_gain_of_sums.
//
// The rows' histograms are filled on the engine's threads as the direct
// search fills them (fill_plan.h): every slot is summed by one task in its
// node's row order, and every subtraction and pick depends only on the
// tree's shape so far, so a tree is the same for every thread count.
//
// A searched node's histograms are kept, under its queue entry, until its
// children have taken theirs (or until release): at most a fixed budget of
// memory, beyond which a node's children are summed from their rows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelm/bin_codes.h"
#include "pelm/gradient_histogram.h"
#include "pelm/split_search.h"
#include "pelm/tree_params.h"

namespace pelm {

// One node whose histograms a batch needs.
struct SiblingJob {
    std::size_t entry = 0;  // the node's queue entry: the key its kept histograms go by
    NodeRows rows;
    std::uint64_t seed = 0;
    const std::uint8_t* allowed = nullptr;
    // Pick a split from the histograms (false: they are only summed, for the
    // sibling that subtracts them).
    bool search = true;
    // -1: summed from the rows. Otherwise the index, in the batch, of the
    // sibling whose histograms are subtracted from the kept ones of `parent`
    // (a queue entry); that sibling comes earlier in the batch.
    std::int64_t sibling = -1;
    std::size_t parent = 0;
    SplitCandidate result;
};

class SiblingSplitSearch {
public:
    // Forgets every kept histogram: a new tree begins. `features`: the
    // tree's continuous features, which fix each histogram's size.
    void start(std::size_t features, bool weighted);

    // Jobs one batch takes at most.
    static std::size_t max_jobs(std::size_t features);

    // Whether the histograms of queue entry `entry` are kept.
    bool has(std::size_t entry) const;
    // Frees the histograms kept for `entry` (none kept: nothing happens).
    void release(std::size_t entry);

    // Sums or subtracts every job's histograms and sets the result of every
    // job that searches (what continuous_split_search gives for the node,
    // up to the rounding of the sums). The histograms of each job whose
    // split was found are kept while the budget allows.
    void run(std::vector<SiblingJob>& jobs, const BinCodes& codes, const std::vector<std::int32_t>& features,
             const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf, SplitStrategy strategy,
             const std::int8_t* directions = nullptr);

private:
    template <typename Bin>
    struct Pool {
        std::vector<Bin> bins;                // slot s: [s * per_slot, (s + 1) * per_slot), totals last
        std::vector<std::size_t> free_slots;  // slots not in use
        std::size_t slots = 0;
        Bin* slot(std::size_t s, std::size_t per_slot) { return bins.data() + s * per_slot; }
    };

    template <typename Bin>
    void run_with(Pool<Bin>& pool, std::vector<SiblingJob>& jobs, const BinCodes& codes,
                  const std::vector<std::int32_t>& features, const std::vector<std::vector<double>>& edges,
                  std::int32_t min_samples_leaf, SplitStrategy strategy, const std::int8_t* directions);
    // The steps of run_with: the jobs summed from their rows, chunk by chunk
    // (each job's chunks after its first into the partial store, those of
    // job j from slot first_partial[j] on); then, in one parallel step, the partials added in
    // chunk order, the siblings subtracted from their kept parents and, with
    // `pick_best`, every searching job's best split.
    template <typename Bin, typename HistOf>
    void sum_from_rows(std::vector<SiblingJob>& jobs, const BinCodes& codes,
                       const std::vector<std::vector<double>>& edges, std::size_t c, std::size_t threads,
                       const HistOf& hist_of, std::vector<std::size_t>& first_partial);
    template <typename Bin, typename HistOf>
    void finish_sums(Pool<Bin>& pool, std::vector<SiblingJob>& jobs, const std::vector<std::size_t>& first_partial, const std::vector<std::int32_t>& features,
                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf, bool pick_best,
                     const std::int8_t* directions, std::size_t threads, const HistOf& hist_of);
    template <typename Bin>
    std::size_t acquire(Pool<Bin>& pool);
    template <typename Bin>
    static void free_all(Pool<Bin>& pool);
    void give_back(std::size_t slot);

    std::size_t per_slot_ = 0;  // bins of one node: every feature's block, then the totals
    std::size_t keep_cap_ = 0;  // slots that may be kept between batches
    bool weighted_ = false;
    Pool<GradBin> unit_;
    Pool<WeightedGradBin> weighted_pool_;
    // Partial histograms of a batch's row chunks past each node's first.
    template <typename Bin>
    std::vector<Bin>& partial_store();
    std::vector<GradBin> partial_unit_;
    std::vector<WeightedGradBin> partial_weighted_;
    std::vector<std::int64_t> slot_of_entry_;  // -1: not kept
    std::size_t kept_ = 0;
};

}  // namespace pelm
