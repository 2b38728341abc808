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

// Features a task of finish_sums takes.
constexpr std::size_t kFeatureBlock = 4;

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

// The random strategy's picks, a job a task: each reads only its own node's
// histograms and draws from its own seed.
template <typename Bin, typename HistOf>
void pick_random_splits(std::vector<SiblingJob>& jobs, const std::vector<std::int32_t>& features,
                        const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                        SplitStrategy strategy, const std::int8_t* directions, std::size_t threads,
                        const HistOf& hist_of) {
    const std::size_t c = features.size();
    const auto pick = [&](std::int64_t t) {
        SiblingJob& job = jobs[static_cast<std::size_t>(t)];
        if (!job.search) return;
        const Bin* h = hist_of(static_cast<std::size_t>(t));
        const SplitLimits limits{directions, job.allowed};
        const SplitCandidate r = pick_continuous_split(h, h[c * kHistStride], job.rows.count, features, edges,
                                                       min_samples_leaf, strategy, job.seed, limits);
        job.result = r.found ? r : SplitCandidate{};
    };
    parallel_for(static_cast<std::int64_t>(jobs.size()), pick, static_cast<int>(threads));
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
                                       std::size_t threads, const HistOf& hist_of,
                                       std::vector<std::size_t>& first_partial) {
    // Each job in row chunks that depend on its row count alone
    // (row_chunks): chunk 0 sums into the job's slot, the others into
    // partial slots (the partial store's, one after another in chunk
    // order), which finish_sums adds to it in that order.
    struct Chunk {
        std::size_t job;
        std::size_t begin;
        std::size_t end;
        Bin* hist;
    };
    std::vector<Chunk> chunks;
    std::vector<std::size_t> chunk_rows;
    first_partial.assign(jobs.size() + 1, 0);
    std::size_t n_partials = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        first_partial[j] = n_partials;
        if (jobs[j].sibling >= 0) continue;
        const std::size_t rows = jobs[j].rows.count;
        const std::size_t n_chunks = row_chunks(rows, c);
        for (std::size_t i = 0; i < n_chunks; ++i) {
            chunks.push_back(Chunk{j, rows * i / n_chunks, rows * (i + 1) / n_chunks, nullptr});
            chunk_rows.push_back(chunks.back().end - chunks.back().begin);
        }
        n_partials += n_chunks - 1;
    }
    first_partial[jobs.size()] = n_partials;
    std::vector<Bin>& partial = partial_store<Bin>();
    if (partial.size() < n_partials * per_slot_) partial.resize(n_partials * per_slot_);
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
}

template <typename Bin, typename HistOf>
void SiblingSplitSearch::finish_sums(Pool<Bin>& pool, std::vector<SiblingJob>& jobs,
                                     const std::vector<std::size_t>& first_partial,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     bool pick_best, const std::int8_t* directions, std::size_t threads,
                                     const HistOf& hist_of) {
    const std::size_t c = features.size();
    // Every summed job with the job that subtracts it from their parent.
    std::vector<std::size_t> summed;
    std::vector<std::int64_t> derived(jobs.size(), -1);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].sibling < 0) {
            summed.push_back(j);
        } else {
            derived[static_cast<std::size_t>(jobs[j].sibling)] = static_cast<std::int64_t>(j);
        }
    }
    const std::size_t blocks = threads > 1 ? (c + kFeatureBlock - 1) / kFeatureBlock : 1;
    // A node's totals come last in its slot and every task needs them: each
    // task computes them itself, with the same additions, from the chunk-0
    // totals it must therefore not change; they are stored after the step.
    std::vector<Bin> totals(jobs.size());
    std::vector<SplitCandidate> found(pick_best ? jobs.size() * blocks : 0);
    const std::size_t at_totals = c * kHistStride;
    const Bin* partials = partial_store<Bin>().data();
    const auto pick = [&](std::size_t j, const Bin& total, std::size_t b, std::size_t k_begin, std::size_t k_end) {
        const SiblingJob& job = jobs[j];
        if (!pick_best || !job.search) return;
        const SplitLimits limits{directions, job.allowed};
        found[j * blocks + b] = pick_best_split_of_features(hist_of(j), total, job.rows.count, features, edges,
                                                            min_samples_leaf, limits, k_begin, k_end);
    };
    // One task per summed job and block of features: its partials added in
    // chunk order, its sibling's histograms subtracted from their parent's,
    // then, for best splits, both nodes' best split among those features.
    const auto finish = [&](std::int64_t t) {
        const std::size_t j = summed[static_cast<std::size_t>(t) / blocks];
        const std::size_t b = static_cast<std::size_t>(t) % blocks;
        const std::size_t k_begin = b * kFeatureBlock;
        const std::size_t k_end = blocks == 1 ? c : std::min(c, k_begin + kFeatureBlock);
        Bin* hist = hist_of(j);
        Bin total = hist[at_totals];
        for (std::size_t i = first_partial[j]; i < first_partial[j + 1]; ++i) {
            const Bin* part = partials + i * per_slot_;
            for (std::size_t k = k_begin; k < k_end; ++k) {
                add_histograms(hist + k * kHistStride, part + k * kHistStride, histogram_slots(edges[k]));
            }
            add_histograms(&total, part + at_totals, 1);
        }
        pick(j, total, b, k_begin, k_end);
        const std::int64_t d = derived[j];
        if (d < 0) {
            if (b == 0) totals[j] = total;
            return;
        }
        const std::size_t dj = static_cast<std::size_t>(d);
        const Bin* parent = pool.slot(static_cast<std::size_t>(slot_of_entry_[jobs[dj].parent]), per_slot_);
        Bin* out = hist_of(dj);
        for (std::size_t k = k_begin; k < k_end; ++k) {
            const std::size_t at = k * kHistStride;
            subtract_histograms(parent + at, hist + at, out + at, histogram_slots(edges[k]));
        }
        Bin derived_total;
        subtract_histograms(parent + at_totals, &total, &derived_total, 1);
        pick(dj, derived_total, b, k_begin, k_end);
        if (b == 0) {
            totals[j] = total;
            totals[dj] = derived_total;
        }
    };
    parallel_for(static_cast<std::int64_t>(summed.size() * blocks), finish, static_cast<int>(threads));
    for (std::size_t j = 0; j < jobs.size(); ++j) hist_of(j)[at_totals] = totals[j];
    if (!pick_best) return;
    // The blocks' results in feature order: the same choice as one scan over
    // all features.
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
    std::vector<std::size_t> first_partial;
    sum_from_rows<Bin>(jobs, codes, edges, c, threads, hist, first_partial);
    const bool best = strategy == BestSplit;
    finish_sums(pool, jobs, first_partial, features, edges, min_samples_leaf, best, directions, threads,
                hist);
    // A random split takes all of a node's features at once.
    if (!best) pick_random_splits<Bin>(jobs, features, edges, min_samples_leaf, strategy, directions, threads, hist);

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
