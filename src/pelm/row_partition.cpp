#include "pelm/row_partition.h"

#include <algorithm>
#include <vector>

#include "pelm/parallel.h"

namespace pelm {

namespace {

// Which side a row goes to: by the split column's values, or by its codes.
struct ByValue {
    const double* col;
    double threshold;
    bool operator()(std::int32_t r) const { return threshold >= col[r]; }
};
struct ByValueMissingLeft {
    const double* col;
    double threshold;
    bool operator()(std::int32_t r) const { return !(col[r] > threshold); }
};
struct ByCode {
    const std::uint8_t* codes;
    std::uint8_t bin;
    bool operator()(std::int32_t r) const { return codes[r] <= bin; }
};
// The missing code is the column's largest, above every split's bin.
struct ByCodeMissingLeft {
    const std::uint8_t* codes;
    std::uint8_t bin;
    std::uint8_t missing;
    bool operator()(std::int32_t r) const { return (codes[r] <= bin) | (codes[r] == missing); }
};

struct ByLevel {
    const double* col;
    const CategorySet* set;
    bool missing_left;
    bool operator()(std::int32_t r) const { return goes_left(*set, missing_left, col[r]); }
};
// Codes of a categorical column are its levels; its missing code follows them.
struct ByLevelCode {
    const std::uint8_t* codes;
    const CategorySet* set;
    std::int32_t missing_left_code;  // -1: missing cells go right
    bool operator()(std::int32_t r) const {
        return set->has_level(codes[r]) | (static_cast<std::int32_t>(codes[r]) == missing_left_code);
    }
};

template <typename Fn>
void with_side_test(const PartitionJob& job, const Fn& fn) {
    if (job.levels != nullptr) {
        if (job.codes != nullptr) {
            fn(ByLevelCode{job.codes, job.levels, job.missing_left ? job.missing_code : -1});
        } else {
            fn(ByLevel{job.col, job.levels, job.missing_left});
        }
        return;
    }
    if (job.codes != nullptr) {
        if (job.missing_left && job.missing_code >= 0) {
            fn(ByCodeMissingLeft{job.codes, job.bin, static_cast<std::uint8_t>(job.missing_code)});
        } else {
            fn(ByCode{job.codes, job.bin});
        }
    } else if (job.missing_left) {
        fn(ByValueMissingLeft{job.col, job.threshold});
    } else {
        fn(ByValue{job.col, job.threshold});
    }
}

// One run of rows: its left rows compacted to the front of the run, its right
// rows written to `right`. Branch-free: every row is written to both sides,
// and the side is added to the left count as a number (the right rows so far
// are the rows so far less the left ones). Returns the left count.
template <typename GoesLeft>
std::size_t split_run(std::int32_t* rows, std::size_t count, const GoesLeft& left_of, std::int32_t* right) {
    std::size_t n_left = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t r = rows[i];
        const std::size_t goes_left = left_of(r) ? 1 : 0;
        rows[n_left] = r;
        right[i - n_left] = r;
        n_left += goes_left;
    }
    return n_left;
}

// In place on the calling thread: each right row written twice, each left
// row once.
template <typename GoesLeft>
std::size_t partition_in_place(std::int32_t* rows, std::size_t count, const GoesLeft& left_of, std::int32_t* spare) {
    const std::size_t n_left = split_run(rows, count, left_of, spare);
    std::copy_n(spare, count - n_left, rows + n_left);
    return n_left;
}

}  // namespace

std::size_t partition_rows_serial(std::int32_t* rows, std::size_t count, const double* col, double threshold,
                                  std::int32_t* spare) {
    return partition_in_place(rows, count, ByValue{col, threshold}, spare);
}

namespace {

// One run of a job: rows [begin, end) of the job's range.
struct Run {
    std::size_t job;
    std::size_t begin;
    std::size_t end;
    std::size_t n_left = 0;
    std::size_t left_to = 0;   // where its left rows go in the job's range
    std::size_t right_to = 0;  // where its right rows go
};

// Splits a run into out[0, count): left rows forward from the front, right
// rows backward from the back. Branch-free as split_run: every row is written
// to both sides' next slots (which meet only at the last row, whose two
// writes agree).
template <typename GoesLeft>
std::size_t split_run_into(const std::int32_t* rows, std::size_t count, const GoesLeft& left_of, std::int32_t* out) {
    std::size_t n_left = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t r = rows[i];
        const std::size_t goes_left = left_of(r) ? 1 : 0;
        out[n_left] = r;
        out[count - 1 - (i - n_left)] = r;
        n_left += goes_left;
    }
    return n_left;
}

}  // namespace

void partition_nodes(std::vector<PartitionJob>& jobs) {
    std::size_t total = 0;
    for (const PartitionJob& job : jobs) total += job.count;
    if (total < static_cast<std::size_t>(kParallelElements) || get_num_threads() <= 1) {
        for (PartitionJob& job : jobs) {
            with_side_test(job, [&](const auto& left_of) {
                job.n_left = partition_in_place(job.rows, job.count, left_of, job.spare);
            });
        }
        return;
    }
    std::vector<Run> runs;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        for (std::size_t b = 0; b < jobs[j].count; b += kPartitionRunRows) {
            runs.push_back(Run{j, b, std::min(jobs[j].count, b + kPartitionRunRows)});
        }
    }
    const auto each_run = [&](const auto& fn) {
        parallel_for(static_cast<std::int64_t>(runs.size()), [&](std::int64_t i) { fn(runs[static_cast<std::size_t>(i)]); });
    };
    each_run([&](Run& run) {
        const PartitionJob& job = jobs[run.job];
        with_side_test(job, [&](const auto& left_of) {
            run.n_left = split_run_into(job.rows + run.begin, run.end - run.begin, left_of, job.spare + run.begin);
        });
    });
    // Left rows of a job in run order, then its right rows in run order.
    for (PartitionJob& job : jobs) job.n_left = 0;
    for (const Run& run : runs) jobs[run.job].n_left += run.n_left;
    std::vector<std::size_t> left_at(jobs.size(), 0);
    std::vector<std::size_t> right_at(jobs.size(), 0);
    for (std::size_t j = 0; j < jobs.size(); ++j) right_at[j] = jobs[j].n_left;
    for (Run& run : runs) {
        run.left_to = left_at[run.job];
        run.right_to = right_at[run.job];
        left_at[run.job] += run.n_left;
        right_at[run.job] += (run.end - run.begin) - run.n_left;
    }
    each_run([&](const Run& run) {
        const PartitionJob& job = jobs[run.job];
        const std::int32_t* from = job.spare + run.begin;
        const std::size_t count = run.end - run.begin;
        std::copy_n(from, run.n_left, job.rows + run.left_to);
        std::reverse_copy(from + run.n_left, from + count, job.rows + run.right_to);
    });
}

}  // namespace pelm
