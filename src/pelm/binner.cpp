#include "pelm/binner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "pelm/category_set.h"
#include "pelm/missing_bin.h"
#include "pelm/parallel.h"

namespace pelm {

namespace {

// Memory the column copies of a fit may take at once.
constexpr std::size_t kSortCopyBytes = std::size_t{32} << 20;

// Codes one column value against continuous edges e0 .. ek: the number of edges
// at or below x, minus one, clamped to the k bins.
inline std::uint8_t continuous_code(const std::vector<double>& e, double x) {
    // t = std::upper_bound(e, x) - e.begin(): the edges with !(x < edge) form
    // a prefix (all of them for a NaN); halving without branches finds its end.
    const double* b = e.data();
    std::size_t len = e.size();
    while (len > 1) {
        const std::size_t half = len / 2;
        b = !(x < b[half]) ? b + half : b;
        len -= half;
    }
    const std::ptrdiff_t t = (b - e.data()) + (!(x < *b) ? 1 : 0);
    const std::ptrdiff_t last_bin = static_cast<std::ptrdiff_t>(e.size()) - 2;
    std::ptrdiff_t code = t - 1;
    if (code > last_bin) code = last_bin;
    if (code < 0) code = 0;
    return static_cast<std::uint8_t>(code);
}

// The edges from the order statistics sorted[ranks[q]].
void append_edges(std::vector<double>& e, const std::vector<Eigen::Index>& ranks, const std::vector<double>& sorted) {
    std::vector<double> stats;
    stats.reserve(ranks.size());
    for (const Eigen::Index p : ranks) stats.push_back(sorted[static_cast<std::size_t>(p)]);
    e = quantile_edges(stats);
}

// Places the order statistics ranks[lo .. hi - 1] (ascending) of
// v[first .. last - 1] at their positions, as a full sort would.
void select_ranks(double* v, Eigen::Index first, Eigen::Index last, const std::vector<Eigen::Index>& ranks,
                  std::size_t lo, std::size_t hi) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const Eigen::Index r = ranks[mid];
        std::nth_element(v + first, v + r, v + last);
        // Equal ranks (a tie in the rounding) are already in place.
        std::size_t left_end = mid;
        while (left_end > lo && ranks[left_end - 1] == r) --left_end;
        std::size_t right_begin = mid + 1;
        while (right_begin < hi && ranks[right_begin] == r) ++right_begin;
        select_ranks(v, first, r, ranks, lo, left_end);
        first = r + 1;
        lo = right_begin;
    }
}

// More than `bins` distinct values (exact equality) and no negative zero.
bool has_many_values(const double* col, Eigen::Index n, std::int32_t bins) {
    for (Eigen::Index i = 0; i < n; ++i) {
        if (col[i] == 0.0 && std::signbit(col[i])) return false;
    }
    std::vector<double> seen;
    seen.reserve(static_cast<std::size_t>(bins) + 1);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto it = std::lower_bound(seen.begin(), seen.end(), col[i]);
        if (it != seen.end() && *it == col[i]) continue;
        seen.insert(it, col[i]);
        if (seen.size() > static_cast<std::size_t>(bins)) return true;
    }
    return false;
}

// One bin per distinct value of a sorted column: the values themselves,
// closed by the next double above the largest. False (e untouched) when that
// double is not finite.
bool distinct_edges(const std::vector<double>& sorted, std::vector<double>& e) {
    const double top = std::nextafter(sorted.back(), std::numeric_limits<double>::infinity());
    if (!std::isfinite(top)) return false;
    e.clear();
    for (const double v : sorted) {
        if (e.empty() || v != e.back()) e.push_back(v);
    }
    e.push_back(top);
    return true;
}

// The edges of one column from `sorted`, a copy of its values to reorder;
// `binary` is set for a column of at most two distinct values.
void column_edges(std::vector<double>& sorted, std::int32_t bins, BinRule rule, std::vector<double>& e,
                  char& binary) {
    const Eigen::Index n = static_cast<Eigen::Index>(sorted.size());
    if (has_many_values(sorted.data(), n, bins)) {
        // More distinct values than bins: only the order statistics at the
        // bins + 1 ranks are needed, and selecting them gives the same
        // values a full sort puts there (no negative zero can stand in for
        // a positive one).
        const std::vector<Eigen::Index> ranks = quantile_ranks(bins, n);
        select_ranks(sorted.data(), 0, n, ranks, 0, ranks.size());
        append_edges(e, ranks, sorted);
        return;
    }
    std::sort(sorted.begin(), sorted.end());
    const double lo = sorted.front();
    const double hi = sorted.back();

    // Number of distinct values (exact equality).
    std::size_t u = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] != sorted[i - 1]) ++u;
    }
    const std::int64_t z = quantile_count(u, bins);
    if (z == 0) {
        binary = 1;
        e = {lo, hi};
        return;
    }
    if (rule == BinRule::Distinct && distinct_edges(sorted, e)) return;
    // Order statistics of the full (sorted) column at evenly spaced ranks.
    append_edges(e, quantile_ranks(z, n), sorted);
}

// Rows start .. stop - 1 of column j of a column with a missing bin: its
// values as a column of its value edges codes them, its NaNs the missing code.
void code_with_missing(const std::vector<double>& e, bool binary, const double* col, Eigen::Index start,
                       Eigen::Index stop, BinCodes& codes, Eigen::Index j) {
    const std::vector<double> v = value_edges(e);
    const std::uint8_t missing = static_cast<std::uint8_t>(missing_code(e));
    const double mid = (v[0] + v[1]) * 0.5;
    for (Eigen::Index i = start; i < stop; ++i) {
        const double x = col[i];
        if (std::isnan(x)) {
            codes(i, j) = missing;
        } else {
            codes(i, j) = binary ? (mid < x ? 1 : 0) : continuous_code(v, x);
        }
    }
}

}  // namespace

std::int64_t quantile_count(std::size_t distinct, std::int32_t bins) {
    if (distinct <= 2) return 0;
    return std::min<std::int64_t>(static_cast<std::int64_t>(distinct), bins);
}

std::vector<Eigen::Index> quantile_ranks(std::int64_t z, Eigen::Index n) {
    const double span = static_cast<double>(n - 1);
    std::vector<Eigen::Index> ranks;
    ranks.reserve(static_cast<std::size_t>(z + 1));
    for (std::int64_t q = 0; q <= z; ++q) {
        const double pos = std::round(static_cast<double>(q) / static_cast<double>(z) * span);
        ranks.push_back(std::clamp<Eigen::Index>(static_cast<Eigen::Index>(pos), 0, n - 1));
    }
    return ranks;
}

std::vector<double> quantile_edges(const std::vector<double>& order_stats) {
    std::vector<double> e;
    e.reserve(order_stats.size());
    for (const double candidate : order_stats) {
        if (e.empty() || candidate > e.back() + 1e-15) e.push_back(candidate);
    }
    if (e.size() < 2 && !order_stats.empty()) e = {order_stats.front(), order_stats.back()};
    return e;
}

namespace {

// The levels of every categorical column (0 for the others): its largest
// code + 1. Throws std::invalid_argument for a cell that is no level code.
std::vector<std::size_t> category_levels(const MatrixView& X, const std::vector<std::uint8_t>& categorical) {
    std::vector<std::size_t> levels(static_cast<std::size_t>(X.cols()), 0);
    if (categorical.empty()) return levels;
    if (categorical.size() != static_cast<std::size_t>(X.cols())) {
        throw std::invalid_argument("Binner: " + std::to_string(categorical.size()) + " categorical flags for " +
                                    std::to_string(X.cols()) + " columns");
    }
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        if (!categorical[static_cast<std::size_t>(j)]) continue;
        std::size_t top = 0;
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const double x = X(i, j);
            if (std::isnan(x)) continue;
            if (!(x >= 0.0 && x < kMaxCategoryLevels && std::floor(x) == x)) {
                throw std::invalid_argument("Binner: categorical column " + std::to_string(j) + " holds a value that "
                                            "is no level code 0.." + std::to_string(kMaxCategoryLevels - 1) +
                                            " at row " + std::to_string(i));
            }
            top = std::max(top, static_cast<std::size_t>(x) + 1);
        }
        levels[static_cast<std::size_t>(j)] = top;
    }
    return levels;
}

}  // namespace

std::vector<bool> Binner::fit(const MatrixView& X, std::int32_t bins, BinRule rule, MissingCells missing,
                              const std::vector<std::uint8_t>& categorical) {
    if (bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (bins > kMaxBins) {
        throw std::invalid_argument("n_bins must be <= 256 (bin codes are one byte), got " +
                                    std::to_string(bins));
    }
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (n < 1) {
        throw std::invalid_argument("Binner needs at least 1 row, got 0 rows and " +
                                    std::to_string(d) + " columns");
    }
    // A NaN breaks the ordering every edge depends on: refused, or left out
    // of its column's edges and given a bin of its own.
    for (Eigen::Index j = 0; j < d && missing == MissingCells::Refuse; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            if (std::isnan(X(i, j))) {
                throw std::invalid_argument("Binner: X contains NaN at row " + std::to_string(i) +
                                            ", column " + std::to_string(j));
            }
        }
    }

    const std::vector<std::size_t> levels = category_levels(X, categorical);
    std::vector<std::vector<double>> new_edges(static_cast<std::size_t>(d));
    // One flag per column in its own byte (a vector<bool> would share words
    // between the column tasks).
    std::vector<char> binary_flag(static_cast<std::size_t>(d), 0);

    // Columns are independent: they are shared out among workers on the
    // engine's threads, each sorting a copy of one column at a time, so that
    // at most kSortCopyBytes of copies exist at once. The copies are made
    // here, on the calling thread, and reused: a buffer a worker thread
    // allocated and freed would stay in that thread's heap arena, resident
    // but out of reach of the fit's later allocations.
    const std::size_t column_bytes = static_cast<std::size_t>(n) * sizeof(double);
    const std::size_t budget = std::max<std::size_t>(1, kSortCopyBytes / column_bytes);
    const std::size_t workers = std::min<std::size_t>(
        {static_cast<std::size_t>(d), budget, static_cast<std::size_t>(std::max(get_num_threads(), 1))});
    std::vector<std::vector<double>> copies(workers);
    for (std::vector<double>& copy : copies) copy.resize(static_cast<std::size_t>(n));
    parallel_for(static_cast<std::int64_t>(workers), [&](std::int64_t worker) {
        std::vector<double>& sorted = copies[static_cast<std::size_t>(worker)];
        for (Eigen::Index j = worker; j < d; j += static_cast<Eigen::Index>(workers)) {
            const double* col = X.data() + j * X.outerStride();
            std::vector<double>& e = new_edges[static_cast<std::size_t>(j)];
            char& flag = binary_flag[static_cast<std::size_t>(j)];
            if (!categorical.empty() && categorical[static_cast<std::size_t>(j)]) {
                e = category_edges(levels[static_cast<std::size_t>(j)]);
                if (std::any_of(col, col + n, [](double v) { return std::isnan(v); })) {
                    e.push_back(std::numeric_limits<double>::quiet_NaN());
                }
                continue;
            }
            if (missing == MissingCells::Refuse) {
                std::copy(col, col + n, sorted.begin());
                column_edges(sorted, bins, rule, e, flag);
                continue;
            }
            // The column's values alone (shrinking keeps the buffer's room).
            sorted.resize(static_cast<std::size_t>(n));
            const auto end = std::remove_copy_if(col, col + n, sorted.begin(), [](double v) { return std::isnan(v); });
            const bool has_missing = end != sorted.begin() + n;
            sorted.resize(static_cast<std::size_t>(end - sorted.begin()));
            if (sorted.empty()) {
                flag = 1;
                e = {0.0, 0.0};
            } else {
                column_edges(sorted, has_missing ? std::min(bins, kMaxBins - 1) : bins, rule, e, flag);
            }
            if (has_missing) e.push_back(std::numeric_limits<double>::quiet_NaN());
        }
    });
    std::vector<bool> binary(binary_flag.begin(), binary_flag.end());

    n_bins = bins;
    edges = std::move(new_edges);
    is_binary = std::move(binary);
    fitted = true;
    return is_binary;
}

BinCodes Binner::transform(const MatrixView& X) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    const Eigen::Index d = static_cast<Eigen::Index>(edges.size());
    if (X.cols() != d) {
        throw std::invalid_argument("Binner::transform: X has " + std::to_string(X.cols()) +
                                    " columns, the binner was fitted on " + std::to_string(d));
    }
    const Eigen::Index n = X.rows();
    BinCodes codes(n, d);
    // Rows in blocks on the engine's threads; each block codes all columns.
    constexpr Eigen::Index kBlock = 8192;
    parallel_for((n + kBlock - 1) / kBlock, [&](std::int64_t block) {
        const Eigen::Index start = static_cast<Eigen::Index>(block) * kBlock;
        const Eigen::Index stop = std::min(n, start + kBlock);
        for (Eigen::Index j = 0; j < d; ++j) {
            const std::vector<double>& e = edges[static_cast<std::size_t>(j)];
            const double* col = X.data() + j * X.outerStride();
            if (has_missing_bin(e)) {
                code_with_missing(e, is_binary[static_cast<std::size_t>(j)], col, start, stop, codes, j);
            } else if (is_binary[static_cast<std::size_t>(j)]) {
                const double mid = (e[0] + e[1]) * 0.5;
                for (Eigen::Index i = start; i < stop; ++i) codes(i, j) = mid < col[i] ? 1 : 0;
            } else {
                for (Eigen::Index i = start; i < stop; ++i) codes(i, j) = continuous_code(e, col[i]);
            }
        }
    });
    return codes;
}

double Binner::get_threshold(std::int32_t feature, std::int32_t bin) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (feature < 0 || static_cast<std::size_t>(feature) >= edges.size()) {
        throw std::out_of_range("feature out of range");
    }
    const std::vector<double>& e = edges[static_cast<std::size_t>(feature)];
    if (bin < 0 || static_cast<std::size_t>(bin) + 2 > e.size()) {
        throw std::out_of_range("bin out of range");
    }
    return 0.5 * (e[static_cast<std::size_t>(bin)] + e[static_cast<std::size_t>(bin) + 1]);
}

bool valid_column_edges(const std::vector<double>& all_edges, bool is_binary, std::int32_t n_bins,
                        bool missing_bin) {
    if (has_missing_bin(all_edges)) {
        if (!missing_bin) return false;
        return valid_column_edges(value_edges(all_edges), is_binary, std::min(n_bins, kMaxBins - 1), true);
    }
    const std::vector<double>& edges = all_edges;
    if (is_binary) return edges.size() == 2 && edges[0] <= edges[1];  // NaN fails the comparison
    if (missing_bin && has_category_bins(edges)) {
        // A categorical column: {-inf, 1, 2, ..., L}, one bin per level whatever n_bins says.
        if (edges.size() > static_cast<std::size_t>(kMaxCategoryLevels) + 1) return false;
        for (std::size_t k = 1; k < edges.size(); ++k) {
            if (edges[k] != static_cast<double>(k)) return false;
        }
        return true;
    }
    if (edges.size() < 2 || edges.size() > static_cast<std::size_t>(n_bins) + 1) return false;
    for (std::size_t k = 1; k < edges.size(); ++k) {
        if (!(edges[k - 1] < edges[k])) return false;
    }
    return true;
}

}  // namespace pelm
