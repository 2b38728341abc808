#include "pelm/sibling_split_search.h"

#include <algorithm>
#include <utility>

#include "pelm/batch_split_search.h"
#include "pelm/fill_plan.h"
#include "pelm/parallel.h"

namespace pelm {

namespace {

// Histogram memory one batch may hold, and memory the kept histograms of a
// tree may hold between batches.
constexpr std::size_t kBatchHistogramBytes = std::size_t{16} << 20;
constexpr std::size_t kKeptHistogramBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxBatchJobs = 64;

std::size_t node_bytes(std::size_t features) {
    return (std::max<std::size_t>(features, 1) * kHistStride + 1) * sizeof(WeightedGradBin);
}

// How many row chunks a node of `rows` rows is summed in: about kChunkRows
// rows each, at most as many as the partial-histogram budget holds. It
// depends on the node and the features alone, never on the threads.
constexpr std::size_t kChunkRows = std::size_t{8} << 10;
constexpr std::size_t kPartialHistogramBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxChunks = 64;

std::size_t row_chunks(std::size_t rows, std::size_t features) {
    const std::size_t cap = std::clamp<std::size_t>(kPartialHistogramBytes / node_bytes(features), 1, kMaxChunks);
    return std::clamp<std::size_t>((rows + kChunkRows - 1) / kChunkRows, 1, cap);
}

// Features a task of the subtraction takes.
constexpr std::size_t kSubtractBlock = 4;

// The sibling's histograms of features [k_begin, k_end); with `totals_at`
// (the feature count) > 0 its totals too.
template <typename Bin>
void subtract_node(const Bin* parent, const Bin* child, Bin* out, const std::vector<std::vector<double>>& edges,
                   std::size_t k_begin, std::size_t k_end, std::size_t totals_at) {
    for (std::size_t k = k_begin; k < k_end; ++k) {
        const std::size_t at = k * kHistStride;
        subtract_histograms(parent + at, child + at, out + at, histogram_slots(edges[k]));
    }
    if (totals_at == 0) return;
    const std::size_t totals = totals_at * kHistStride;
    subtract_histograms(parent + totals, child + totals, out + totals, 1);
}

}  // namespace

template <typename Bin>
void SiblingSplitSearch::free_all(Pool<Bin>& pool) {
    pool.free_slots.clear();
    for (std::size_t s = pool.slots; s-- > 0;) pool.free_slots.push_back(s);
}

void SiblingSplitSearch::start(std::size_t features, bool weighted) {
    const std::size_t per_slot = features * kHistStride + 1;
    if (per_slot != per_slot_) {
        // Another slot size: the storage of earlier trees no longer fits.
        unit_ = Pool<GradBin>{};
        weighted_pool_ = Pool<WeightedGradBin>{};
    }
    weighted_ = weighted;
    per_slot_ = per_slot;
    keep_cap_ = std::max<std::size_t>(kKeptHistogramBytes / node_bytes(features), 1);
    // Every slot is free again; its storage stays for this tree.
    std::fill(slot_of_entry_.begin(), slot_of_entry_.end(), -1);
    kept_ = 0;
    free_all(unit_);
    free_all(weighted_pool_);
}

template <>
std::vector<GradBin>& SiblingSplitSearch::partial_store<GradBin>() {
    return partial_unit_;
}

template <>
std::vector<WeightedGradBin>& SiblingSplitSearch::partial_store<WeightedGradBin>() {
    return partial_weighted_;
}

std::size_t SiblingSplitSearch::max_jobs(std::size_t features) {
    return std::clamp<std::size_t>(kBatchHistogramBytes / node_bytes(features), 2, kMaxBatchJobs);
}

bool SiblingSplitSearch::has(std::size_t entry) const {
    return entry < slot_of_entry_.size() && slot_of_entry_[entry] >= 0;
}

void SiblingSplitSearch::release(std::size_t entry) {
    if (!has(entry)) return;
    give_back(static_cast<std::size_t>(slot_of_entry_[entry]));
    slot_of_entry_[entry] = -1;
    --kept_;
}

template <typename Bin>
std::size_t SiblingSplitSearch::acquire(Pool<Bin>& pool) {
    if (pool.free_slots.empty()) {
        pool.bins.resize((pool.slots + 1) * per_slot_);
        return pool.slots++;
    }
    const std::size_t s = pool.free_slots.back();
    pool.free_slots.pop_back();
    return s;
}

void SiblingSplitSearch::give_back(std::size_t slot) {
    if (weighted_) {
        weighted_pool_.free_slots.push_back(slot);
    } else {
        unit_.free_slots.push_back(slot);
    }
}

namespace {

// Features a task of the best strategy's pick scans.
constexpr std::size_t kPickBlock = 4;

// The picks read only their own node's histograms. The best strategy's
// picks also split by blocks of features, whose results are taken in feature
// order: the same choice as one scan over all features.
template <typename Bin, typename HistOf>
void pick_splits(std::vector<SiblingJob>& jobs, const std::vector<std::int32_t>& features,
                 const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                 SplitStrategy strategy, const std::int8_t* directions, bool threaded, const HistOf& hist_of) {
    const std::size_t c = features.size();
    const std::size_t blocks = strategy == BestSplit && threaded ? (c + kPickBlock - 1) / kPickBlock : 1;
    std::vector<SplitCandidate> found(jobs.size() * blocks);
    const auto pick = [&](std::int64_t t) {
        const std::size_t j = static_cast<std::size_t>(t) / blocks;
        const std::size_t b = static_cast<std::size_t>(t) % blocks;
        const SiblingJob& job = jobs[j];
        if (!job.search) return;
        const Bin* h = hist_of(j);
        const Bin& node_total = h[c * kHistStride];
        const SplitLimits limits{directions, job.allowed};
        found[static_cast<std::size_t>(t)] =
            blocks == 1 ? pick_continuous_split(h, node_total, job.rows.count, features, edges, min_samples_leaf,
                                                strategy, job.seed, limits)
                        : pick_best_split_of_features(h, node_total, job.rows.count, features, edges,
                                                      min_samples_leaf, limits, b * kPickBlock,
                                                      std::min(c, (b + 1) * kPickBlock));
    };
    const std::int64_t tasks = static_cast<std::int64_t>(found.size());
    if (threaded) {
        parallel_for(tasks, pick);
    } else {
        for (std::int64_t t = 0; t < tasks; ++t) pick(t);
    }
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (!jobs[j].search) continue;
        SplitCandidate best;
        for (std::size_t b = 0; b < blocks; ++b) {
            const SplitCandidate& r = found[j * blocks + b];
            if (r.found && (!best.found || r.gain > best.gain)) best = r;
        }
        jobs[j].result = best;
    }
}

}  // namespace

void SiblingSplitSearch::run(std::vector<SiblingJob>& jobs, const BinCodes& codes,
                             const std::vector<std::int32_t>& features,
                             const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                             SplitStrategy strategy, const std::int8_t* directions) {
    if (jobs.empty()) return;
    if (weighted_) {
        run_with(weighted_pool_, jobs, codes, features, edges, min_samples_leaf, strategy, directions);
    } else {
        run_with(unit_, jobs, codes, features, edges, min_samples_leaf, strategy, directions);
    }
}

template <typename Bin, typename HistOf>
void SiblingSplitSearch::sum_from_rows(std::vector<SiblingJob>& jobs, const BinCodes& codes,
                                       const std::vector<std::vector<double>>& edges, std::size_t c,
                                       std::size_t threads, const HistOf& hist_of) {
    // Each job in row chunks that depend on its row count alone
    // (row_chunks): chunk 0 sums into the job's slot, the others into
    // partial slots, added to it in chunk order below.
    struct Chunk {
        std::size_t job;
        std::size_t begin;
        std::size_t end;
        Bin* hist;
    };
    std::vector<Chunk> chunks;
    std::vector<std::size_t> chunk_rows;
    std::vector<std::size_t> first_chunk(jobs.size() + 1, 0);
    std::size_t partials = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        first_chunk[j] = chunks.size();
        if (jobs[j].sibling >= 0) continue;
        const std::size_t rows = jobs[j].rows.count;
        const std::size_t n_chunks = row_chunks(rows, c);
        for (std::size_t i = 0; i < n_chunks; ++i) {
            chunks.push_back(Chunk{j, rows * i / n_chunks, rows * (i + 1) / n_chunks, nullptr});
            chunk_rows.push_back(chunks.back().end - chunks.back().begin);
        }
        partials += n_chunks - 1;
    }
    first_chunk[jobs.size()] = chunks.size();
    std::vector<Bin>& partial = partial_store<Bin>();
    if (partial.size() < partials * per_slot_) partial.resize(partials * per_slot_);
    std::size_t next_partial = 0;
    for (Chunk& ch : chunks) {
        ch.hist = ch.begin == 0 ? hist_of(ch.job) : partial.data() + (next_partial++) * per_slot_;
    }

    run_fill_plan(chunk_rows, c, threads, [&](const FillTask& t) {
        const Chunk& ch = chunks[t.node];
        NodeRows rows = jobs[ch.job].rows;
        rows.rows += ch.begin;
        rows.count = ch.end - ch.begin;
        Bin* total = ch.hist + c * kHistStride;
        fill_node_histograms(rows, codes, edges, t.k_begin, t.k_end, ch.hist, t.k_begin == 0 ? total : nullptr);
    });

    // Each feature block (and the totals) of a chunked job adds its partials
    // in chunk order.
    std::vector<std::pair<std::size_t, std::size_t>> merges;  // (job, feature or c for the totals)
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (first_chunk[j + 1] - first_chunk[j] < 2) continue;
        for (std::size_t k = 0; k <= c; ++k) merges.emplace_back(j, k);
    }
    const auto merge = [&](std::int64_t m) {
        const std::size_t j = merges[static_cast<std::size_t>(m)].first;
        const std::size_t k = merges[static_cast<std::size_t>(m)].second;
        const std::size_t at = k * kHistStride;
        const std::size_t slots = k == c ? 1 : histogram_slots(edges[k]);
        Bin* out = hist_of(j) + at;
        for (std::size_t i = first_chunk[j] + 1; i < first_chunk[j + 1]; ++i) {
            add_histograms(out, chunks[i].hist + at, slots);
        }
    };
    parallel_for(static_cast<std::int64_t>(merges.size()), merge, static_cast<int>(threads));
}

template <typename Bin, typename HistOf>
void SiblingSplitSearch::subtract_from_parents(Pool<Bin>& pool, const std::vector<SiblingJob>& jobs,
                                               const std::vector<std::vector<double>>& edges, std::size_t c,
                                               std::size_t threads, const HistOf& hist_of) {
    // One task per derived job and block of features (the totals go with
    // the first block).
    std::vector<std::size_t> derived;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].sibling >= 0) derived.push_back(j);
    }
    const std::size_t blocks = threads > 1 ? (c + kSubtractBlock - 1) / kSubtractBlock : 1;
    const auto subtract = [&](std::int64_t t) {
        const std::size_t j = derived[static_cast<std::size_t>(t) / blocks];
        const std::size_t b = static_cast<std::size_t>(t) % blocks;
        const SiblingJob& job = jobs[j];
        const Bin* parent = pool.slot(static_cast<std::size_t>(slot_of_entry_[job.parent]), per_slot_);
        const std::size_t k_end = blocks == 1 ? c : std::min(c, (b + 1) * kSubtractBlock);
        subtract_node(parent, hist_of(static_cast<std::size_t>(job.sibling)), hist_of(j), edges,
                      blocks == 1 ? 0 : b * kSubtractBlock, k_end, b == 0 ? c : 0);
    };
    parallel_for(static_cast<std::int64_t>(derived.size() * blocks), subtract, static_cast<int>(threads));
}

template <typename Bin>
void SiblingSplitSearch::run_with(Pool<Bin>& pool, std::vector<SiblingJob>& jobs, const BinCodes& codes,
                                  const std::vector<std::int32_t>& features,
                                  const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                  SplitStrategy strategy, const std::int8_t* directions) {
    const std::size_t c = features.size();
    if (c == 0) {
        for (SiblingJob& j : jobs) j.result = SplitCandidate{};
        return;
    }
    // Every slot is taken before any pointer into the pool is: taking one
    // may grow it.
    std::vector<std::size_t> slot(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) slot[j] = acquire(pool);
    const auto hist = [&](std::size_t j) { return pool.slot(slot[j], per_slot_); };

    std::size_t cells = 0;
    for (const SiblingJob& job : jobs) cells += job.sibling < 0 ? job.rows.count * c : 0;
    const std::size_t threads =
        cells >= kParallelHistogramCells ? static_cast<std::size_t>(std::max(get_num_threads(), 1)) : 1;
    sum_from_rows<Bin>(jobs, codes, edges, c, threads, hist);
    subtract_from_parents(pool, jobs, edges, c, threads, hist);
    pick_splits<Bin>(jobs, features, edges, min_samples_leaf, strategy, directions, threads > 1, hist);

    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const SiblingJob& job = jobs[j];
        if (job.search && job.result.found && kept_ < keep_cap_) {
            if (slot_of_entry_.size() <= job.entry) slot_of_entry_.resize(job.entry + 1, -1);
            slot_of_entry_[job.entry] = static_cast<std::int64_t>(slot[j]);
            ++kept_;
        } else {
            give_back(slot[j]);
        }
    }
}

}  // namespace pelm
