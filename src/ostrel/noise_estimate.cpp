#include "ostrel/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/distance_filter.h"
#include "ostrel/noise_estimate_detail.h"
#include "pelm/parallel.h"
#include "pelm/sq_distances.h"

namespace ostrel {
namespace {

constexpr std::int64_t kMaxProbes = 500;

// Population variance (divisor n), sums in index order.
double population_variance(const Eigen::VectorXd& v) {
    const Eigen::Index n = v.size();
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += v(i);
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double dv = v(i) - mean;
        ss += dv * dv;
    }
    return ss / static_cast<double>(n);
}

std::int64_t effective_neighbours(std::int64_t n, std::int64_t k) {
    if (n >= 120) return std::min({k, n - 1, n / 30});
    return std::min({k, std::int64_t{3}, n - 1});
}

// The first k_e rows of `nearest` (ascending distance) other than the probe
// itself, appended to `out`. Of the k_e + 1 nearest rows at most one is the
// probe, so there are always k_e.
template <typename Rows>
void append_nearest_others(const Rows& nearest, std::ptrdiff_t take, int probe, std::int64_t k_e,
                           std::vector<int>& out) {
    std::int64_t count = 0;
    for (std::ptrdiff_t t = 0; t < take && count < k_e; ++t) {
        const int row = nearest(t);
        if (row == probe) continue;
        out.push_back(row);
        ++count;
    }
}

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorMap = Eigen::Map<RowMajorMatrix>;

// ---------------------------------------------------------------------------
// Entry-by-entry distances.
//
// The product form evaluates D = S * X^T with the matrix library's blocked
// product. For this build's kernel (two-lane double vectors, 4 x 4 register
// blocks, no fused multiply-add) that product forms every entry as one
// running sum over the d coordinates in order, starting from 0, except for the
// rows its row tiling hands to the one-vector micro kernel: those sum the even
// and the odd coordinates of each complete group of eight separately, add the
// two sums, and then continue in order. With row blocks that are multiples of
// four (or one block) and 500 probes in column blocks that are multiples of
// four, those are exactly rows n - n % 4 and n - n % 4 + 1 when n % 4 >= 2.
// entrywise_distances_apply() checks these conditions against the library's
// own blocking; the tests compare every entry with the product.

bool gemm_kernel_is_replicated() {
#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX) && !defined(EIGEN_VECTORIZE_FMA) && \
    !defined(EIGEN_DONT_VECTORIZE)
    using Traits = Eigen::internal::gebp_traits<double, double>;
    return Traits::mr == 4 && Traits::nr == 4 && Traits::LhsProgress == 2;
#else
    return false;
#endif
}

bool is_split_row(Eigen::Index n, Eigen::Index j) {
    const Eigen::Index tail = n % 4;
    return tail >= 2 && (j == n - tail || j == n - tail + 1);
}

// Coordinate k of the row is x[k * n].
double dot_in_product_order(const double* s, const double* x, Eigen::Index n, Eigen::Index d, bool split) {
    if (!split) {
        double acc = 0.0;
        for (Eigen::Index k = 0; k < d; ++k) acc += s[k] * x[k * n];
        return acc;
    }
    const Eigen::Index peeled = d & ~Eigen::Index{7};
    double even = 0.0, odd = 0.0;
    for (Eigen::Index k = 0; k < peeled; k += 2) {
        even += s[k] * x[k * n];
        odd += s[k + 1] * x[(k + 1) * n];
    }
    double acc = even + odd;
    for (Eigen::Index k = peeled; k < d; ++k) acc += s[k] * x[k * n];
    return acc;
}

double squared_norm_in_order(const double* x, Eigen::Index stride, Eigen::Index d) {
    double s = 0.0;
    for (Eigen::Index k = 0; k < d; ++k) s += x[k * stride] * x[k * stride];
    return s;
}

double distance_from_parts(double dot, double probe_norm, double row_norm) {
    const double dist = (dot * -2.0 + probe_norm) + row_norm;
    return dist < 0.0 ? 0.0 : dist;
}

// ---------------------------------------------------------------------------
// The heap selection of std::partial_sort over row numbers compared by
// distance, kept one row at a time: make_heap over the first `take` rows; a
// later row that is strictly nearer than the top goes through the same
// pop_heap step partial_sort applies (the candidate placed just past the heap,
// then the heap's top swapped out and the candidate sifted in); finally
// sort_heap. The same library algorithms on the same comparisons leave the
// same arrangement, so rows at equal distance come out in the same order.

struct Neighbour {
    double dist;
    int row;
};

inline bool nearer(const Neighbour& a, const Neighbour& b) { return a.dist < b.dist; }

// ---------------------------------------------------------------------------
// The bounded scan.
//
// Rows are visited in increasing order in chunks. A chunk's coordinates are
// rounded to single precision and every (probe, row) pair gets the screen
// value f = w_j - 2 s.x (single precision), with w_j = |x_j|^2 (1 - c). A row
// can only enter a probe's heap when its exact distance D is strictly below
// the heap's top T. Let S = |s|^2 + |x_j|^2. The exact D differs from the true
// squared distance by at most (2d + 5) u S (u = 2^-53: the running sums and
// the three final operations), and f + |s|^2 (1 - c) differs from it by at
// most (d + 5) v S (v = 2^-24: rounding the inputs, any order of the
// single-precision sums with or without fused multiply-add, w's rounding and
// the last subtraction), plus an absolute term for values that underflow in
// single precision (at most d 2^-150 max|x| per sum). So when
//     f >= T - |s|^2 (1 - c) + a,    c = (2d + 16) v,  a = (d + 1) 1e-24,
// then D >= T + (c - (d + 6) v) S + a - (underflow) >= T, and the row is not
// strictly nearer: partial_sort would not touch the heap for it. Every other
// row is looked at exactly, in row order, against the current top. The bound
// needs finite coordinates with |x| <= 1e15 and d <= 4096, so that no
// single-precision value overflows.

constexpr double kScreenUnit = 1.0 / 16777216.0;  // 2^-24
constexpr double kScreenMaxAbs = 1e15;
constexpr Eigen::Index kScreenMaxColumns = 4096;

float screen_threshold(double top, double probe_norm, double c, double a) {
    const double t = top - probe_norm * (1.0 - c) + a;
    if (!(t < static_cast<double>(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::infinity();
    float f = static_cast<float>(t);
    if (static_cast<double>(f) < t) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// One chunk of rows in single precision (in the screen's panels), w, and the
// rows' exact squared norms and coordinates.
struct PackedChunk {
    Eigen::Index first_row = 0;
    Eigen::Index rows = 0;
    Eigen::Index stride = 0;  // rows rounded up to the screen's step (the panels' rows)
    std::vector<float> x;
    std::vector<float> w;
    std::vector<double> row_norm;
    std::vector<double> exact_rows;  // the rows in double precision, one after another
};

// Every probe's heap, scanned over all rows chunk by chunk. Within a chunk the
// probes' tiles are independent tasks (each touches only its own probes'
// heaps and thresholds), and the next chunk is packed by one more task of the
// same step; chunks follow one another in row order, so every probe still sees
// the rows in increasing order.
class ProbeScan {
public:
    ProbeScan(const Eigen::MatrixXd& X, const std::vector<int>& probes, std::ptrdiff_t take)
        : X_(X), n_(X.rows()), d_(X.cols()), count_(static_cast<int>(probes.size())), take_(take),
          c_(static_cast<double>(2 * d_ + 16) * kScreenUnit),
          a_(static_cast<double>(d_ + 1) * 1e-24),
          heap_stride_((take + 1 + kPerLine - 1) / kPerLine * kPerLine),
          s_(static_cast<std::size_t>(count_) * static_cast<std::size_t>(d_)),
          s_single_(s_.size()),
          s_norm_(static_cast<std::size_t>(count_)),
          thr_(static_cast<std::size_t>(tile_of(count_ + detail::kScreenMaxProbes - 1)) * kThrStride),
          heap_(static_cast<std::size_t>(count_) * static_cast<std::size_t>(heap_stride_) + kPerLine) {
        for (int p = 0; p < count_; ++p) {
            const double* row = X_.data() + probes[static_cast<std::size_t>(p)];
            for (Eigen::Index k = 0; k < d_; ++k) {
                const double v = row[k * n_];
                s_[index(p, k)] = v;
                s_single_[index(p, k)] = static_cast<float>(v);
            }
            s_norm_[static_cast<std::size_t>(p)] = squared_norm_in_order(row, n_, d_);
        }
    }

    // False, with nothing usable, when a coordinate is not finite or beyond
    // the screen's bound.
    bool run() {
        bool within = true;
        for (Eigen::Index k = 0; k < d_; ++k) {
            const double* col = X_.data() + k * n_;
            for (std::ptrdiff_t j = 0; j < take_; ++j) within &= std::abs(col[j]) <= kScreenMaxAbs;
        }
        if (!within) return false;
        // The first `take` rows fill the heaps.
        for (int p = 0; p < count_; ++p) {
            Neighbour* h = heap(p);
            for (std::ptrdiff_t j = 0; j < take_; ++j)
                h[j] = Neighbour{exact(p, j, X_.data() + j, n_, squared_norm_in_order(X_.data() + j, n_, d_)),
                                 static_cast<int>(j)};
            std::make_heap(h, h + take_, nearer);
            refresh_threshold(p);
        }
        const Eigen::Index chunk = chunk_rows();
        const Eigen::Index chunks = n_ > take_ ? (n_ - take_ + chunk - 1) / chunk : 0;
        if (chunks == 0) return finish();
        PackedChunk buffers[2];
        if (!pack(take_, std::min(chunk, n_ - take_), buffers[0])) return false;
        const int tiles = (count_ + detail::kScreenMaxProbes - 1) / detail::kScreenMaxProbes;
        for (Eigen::Index c = 0; c < chunks; ++c) {
            const PackedChunk& current = buffers[c % 2];
            PackedChunk& next = buffers[(c + 1) % 2];
            const Eigen::Index next_first = take_ + (c + 1) * chunk;
            const bool has_next = c + 1 < chunks;
            bool next_within = true;
            // Task 0 packs the next chunk; tasks 1 .. tiles screen this one.
            pelm::parallel_for(tiles + (has_next ? 1 : 0), [&](std::int64_t task) {
                if (has_next && task == 0) {
                    next_within = pack(next_first, std::min(chunk, n_ - next_first), next);
                    return;
                }
                screen_tile(static_cast<int>(task - (has_next ? 1 : 0)), current);
            });
            if (!next_within) return false;
        }
        return finish();
    }

    // Ascending after run().
    const Neighbour* neighbours(int p) const { return const_cast<ProbeScan*>(this)->heap(p); }

private:
    std::size_t index(int p, Eigen::Index k) const {
        return static_cast<std::size_t>(p) * static_cast<std::size_t>(d_) + static_cast<std::size_t>(k);
    }
    // Each probe's heap, and each tile's thresholds, start on their own cache
    // line: tiles run on different threads, and neighbouring tiles must not
    // write into each other's lines.
    static constexpr std::ptrdiff_t kPerLine = 64 / sizeof(Neighbour);
    static constexpr std::size_t kThrStride = 64 / sizeof(float);  // >= kScreenMaxProbes
    static_assert(kThrStride >= static_cast<std::size_t>(detail::kScreenMaxProbes), "one line per tile");
    static int tile_of(int p) { return p / detail::kScreenMaxProbes; }
    float* thr(int p) {
        return thr_.data() + static_cast<std::size_t>(tile_of(p)) * kThrStride +
               static_cast<std::size_t>(p % detail::kScreenMaxProbes);
    }
    Neighbour* heap(int p) {
        Neighbour* base = heap_.data();
        const std::uintptr_t misalign = reinterpret_cast<std::uintptr_t>(base) % 64;
        if (misalign != 0) base += (64 - misalign) / sizeof(Neighbour);
        return base + static_cast<std::size_t>(p) * static_cast<std::size_t>(heap_stride_);
    }

    bool finish() {
        for (int p = 0; p < count_; ++p) std::sort_heap(heap(p), heap(p) + take_, nearer);
        return true;
    }

    // A chunk's single-precision rows take up to 320 KiB (they stay in a
    // core's cache while every tile reads them); a chunk is one parallel step,
    // long enough for the helpers to wake and join in.
    Eigen::Index chunk_rows() const {
        const Eigen::Index rows = std::max<Eigen::Index>(81920 / d_, detail::kScreenRowStep);
        return std::min<Eigen::Index>(rows, 8192) / detail::kScreenRowStep * detail::kScreenRowStep;
    }

    // Row j's coordinate k at row[k * stride].
    double exact(int p, Eigen::Index j, const double* row, Eigen::Index stride, double row_norm) const {
        const double dot = dot_in_product_order(s_.data() + index(p, 0), row, stride, d_, is_split_row(n_, j));
        return distance_from_parts(dot, s_norm_[static_cast<std::size_t>(p)], row_norm);
    }

    void refresh_threshold(int p) {
        *thr(p) = screen_threshold(heap(p)[0].dist, s_norm_[static_cast<std::size_t>(p)], c_, a_);
    }

    void offer(int p, Eigen::Index j, const double* row, double row_norm) {
        const double dist = exact(p, j, row, 1, row_norm);
        Neighbour* h = heap(p);
        if (dist < h[0].dist) {
            h[take_] = Neighbour{dist, static_cast<int>(j)};
            std::pop_heap(h, h + take_ + 1, nearer);
            refresh_threshold(p);
        }
    }

    // Rows first .. first + rows - 1 in single precision, with their exact
    // norms (summed over the coordinates in order, as squared_norm_in_order()
    // sums them). False when a coordinate is out of the screen's bound.
    bool pack(Eigen::Index first, Eigen::Index rows, PackedChunk& out) const {
        const Eigen::Index padded = (rows + detail::kScreenRowStep - 1) / detail::kScreenRowStep * detail::kScreenRowStep;
        out.first_row = first;
        out.rows = rows;
        out.stride = padded;
        out.x.assign(static_cast<std::size_t>(padded * d_), 0.0f);
        out.row_norm.assign(static_cast<std::size_t>(rows), 0.0);
        out.w.assign(static_cast<std::size_t>(padded), std::numeric_limits<float>::infinity());
        out.exact_rows.resize(static_cast<std::size_t>(rows * d_));
        double* norm = out.row_norm.data();
        double* exact_rows = out.exact_rows.data();
        bool within = true;
        const int d = static_cast<int>(d_);
        for (Eigen::Index k = 0; k < d_; ++k) {
            const double* col = X_.data() + k * n_ + first;
            float* x = out.x.data();
            for (Eigen::Index r = 0; r < rows; ++r) {
                x[detail::screen_offset(r, static_cast<int>(k), d)] = static_cast<float>(col[r]);
                exact_rows[r * d_ + k] = col[r];
                norm[r] += col[r] * col[r];
                within &= std::abs(col[r]) <= kScreenMaxAbs;  // NaN fails too
            }
        }
        for (Eigen::Index r = 0; r < rows; ++r)
            out.w[static_cast<std::size_t>(r)] = static_cast<float>(norm[r] * (1.0 - c_));
        return within;
    }

    struct VisitContext {
        ProbeScan* scan;
        int first_probe;
        const PackedChunk* chunk;
    };

    static void visit(void* context, int probe, std::int64_t row) {
        const VisitContext& c = *static_cast<const VisitContext*>(context);
        const std::size_t r = static_cast<std::size_t>(row);
        c.scan->offer(c.first_probe + probe, c.chunk->first_row + static_cast<Eigen::Index>(row),
                      c.chunk->exact_rows.data() + r * static_cast<std::size_t>(c.scan->d_), c.chunk->row_norm[r]);
    }

    void screen_tile(int tile, const PackedChunk& chunk) {
        const int p0 = tile * detail::kScreenMaxProbes;
        VisitContext context{this, p0, &chunk};
        detail::ScreenTile t;
        t.x = chunk.x.data();
        t.rows = chunk.stride;
        t.w = chunk.w.data();
        t.d = static_cast<int>(d_);
        t.s = s_single_.data() + index(p0, 0);
        t.probes = std::min(detail::kScreenMaxProbes, count_ - p0);
        t.thr = thr(p0);
        t.visit = &ProbeScan::visit;
        t.context = &context;
        detail::screen(t);
    }

    const Eigen::MatrixXd& X_;
    const Eigen::Index n_, d_;
    const int count_;
    const std::ptrdiff_t take_;
    const double c_, a_;
    const std::ptrdiff_t heap_stride_;
    std::vector<double> s_;
    std::vector<float> s_single_;
    std::vector<double> s_norm_;
    std::vector<float> thr_;
    // Per probe take + 1 entries (the heap and the candidate slot), padded.
    std::vector<Neighbour> heap_;
};

}  // namespace

namespace detail {

std::vector<int> noise_probe_rows(Eigen::Index n, std::int32_t seed) {
    std::vector<int> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    if (n >= kMaxProbes) {
        std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
        std::shuffle(rows.begin(), rows.end(), rng);
        rows.resize(static_cast<std::size_t>(kMaxProbes));
    }
    return rows;
}

void probe_distance_product(const Eigen::MatrixXd& X, const std::vector<int>& probes, std::vector<double>& scratch) {
    const Eigen::Index m = static_cast<Eigen::Index>(probes.size());
    Eigen::MatrixXd S(m, X.cols());
    for (Eigen::Index i = 0; i < m; ++i) S.row(i) = X.row(probes[static_cast<std::size_t>(i)]);
    const Eigen::VectorXd s_norm = pelm::row_squared_norms(S);
    const Eigen::VectorXd x_norm = pelm::row_squared_norms(X);
    const std::size_t cells = static_cast<std::size_t>(m) * static_cast<std::size_t>(X.rows());
    if (scratch.size() < cells) scratch.resize(cells);
    RowMajorMap D(scratch.data(), m, X.rows());
    D.noalias() = S * X.transpose();
    for (Eigen::Index i = 0; i < D.rows(); ++i) {
        double* row = D.row(i).data();
        const double si = s_norm(i);
        for (Eigen::Index j = 0; j < D.cols(); ++j) {
            const double dist = (row[j] * -2.0 + si) + x_norm(j);
            row[j] = dist < 0.0 ? 0.0 : dist;
        }
    }
}

bool entrywise_distances_apply(Eigen::Index n, Eigen::Index d, Eigen::Index m) {
    if (!gemm_kernel_is_replicated() || m != kMaxProbes || n < kMaxProbes || d < 1 || d > kScreenMaxColumns)
        return false;
    // The blocking the product itself computes for these sizes (rows of X
    // against the probe columns, depth d).
    Eigen::Index kc = d, mc = n, nc = m;
    Eigen::internal::computeProductBlockingSizes<double, double, 1>(kc, mc, nc, Eigen::Index{1});
    if (kc != d) return false;                  // one pass over the coordinates
    if (mc < n && mc % 4 != 0) return false;    // row blocks keep the 4-row tiling
    if (nc < m && nc % 4 != 0) return false;    // probe blocks keep the 4-column tiling
    return true;
}

double entry_distance(const Eigen::MatrixXd& X, const double* probe_row, double probe_norm, Eigen::Index j) {
    const Eigen::Index n = X.rows(), d = X.cols();
    const double dot = dot_in_product_order(probe_row, X.data() + j, n, d, is_split_row(n, j));
    return distance_from_parts(dot, probe_norm, squared_norm_in_order(X.data() + j, n, d));
}

std::vector<int> neighbour_lists_by_product(const Eigen::MatrixXd& X, const std::vector<int>& probes,
                                            std::int64_t k_e, std::vector<double>& scratch) {
    const Eigen::Index n = X.rows();
    const Eigen::Index m = static_cast<Eigen::Index>(probes.size());
    probe_distance_product(X, probes, scratch);
    const RowMajorMap D(scratch.data(), m, n);
    const std::ptrdiff_t take = static_cast<std::ptrdiff_t>(k_e) + 1;
    std::vector<int> order(static_cast<std::size_t>(n));
    std::vector<int> lists;
    lists.reserve(static_cast<std::size_t>(m * k_e));
    for (Eigen::Index i = 0; i < m; ++i) {
        const double* dist = D.row(i).data();
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + take, order.end(),
                          [dist](int a, int b) { return dist[a] < dist[b]; });
        append_nearest_others([&order](std::ptrdiff_t t) { return order[static_cast<std::size_t>(t)]; }, take,
                              probes[static_cast<std::size_t>(i)], k_e, lists);
    }
    return lists;
}

bool neighbour_lists_by_scan(const Eigen::MatrixXd& X, const std::vector<int>& probes, std::int64_t k_e,
                             std::vector<int>& lists) {
    const int m = static_cast<int>(probes.size());
    const std::ptrdiff_t take = static_cast<std::ptrdiff_t>(k_e) + 1;
    ProbeScan scan(X, probes, take);
    if (!scan.run()) return false;
    lists.clear();
    lists.reserve(static_cast<std::size_t>(m * k_e));
    for (int p = 0; p < m; ++p) {
        const Neighbour* nearest = scan.neighbours(p);
        append_nearest_others([nearest](std::ptrdiff_t i) { return nearest[i].row; }, take,
                              probes[static_cast<std::size_t>(p)], k_e, lists);
    }
    return true;
}

Eigen::VectorXd means_of_lists(const std::vector<int>& lists, std::int64_t k_e, const Eigen::VectorXd& y) {
    const Eigen::Index m = k_e > 0 ? static_cast<Eigen::Index>(lists.size() / static_cast<std::size_t>(k_e)) : 0;
    Eigen::VectorXd local(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        const int* row = lists.data() + i * k_e;
        double sum = 0.0;
        for (std::int64_t t = 0; t < k_e; ++t) sum += y(row[t]);
        local(i) = sum / static_cast<double>(k_e);
    }
    return local;
}

Eigen::VectorXd neighbour_means_by_product(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                           const std::vector<int>& probes, std::int64_t k_e,
                                           std::vector<double>& scratch) {
    return means_of_lists(neighbour_lists_by_product(X, probes, k_e, scratch), k_e, y);
}

bool neighbour_means_by_scan(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& probes,
                             std::int64_t k_e, Eigen::VectorXd& local) {
    std::vector<int> lists;
    if (!neighbour_lists_by_scan(X, probes, k_e, lists)) return false;
    local = means_of_lists(lists, k_e, y);
    return true;
}

}  // namespace detail

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 std::int32_t k, std::int32_t seed) {
    std::vector<double> scratch;
    return estimate_noise_modulation(X, y, k, seed, scratch);
}

NoiseProbes noise_probes(const Eigen::MatrixXd& X, std::int32_t k, std::int32_t seed, std::vector<double>& scratch) {
    const Eigen::Index n = X.rows();
    NoiseProbes out;
    out.n = n;
    out.k = effective_neighbours(n, k);
    if (out.k < 1) return out;
    out.rows = detail::noise_probe_rows(n, seed);
    const Eigen::Index m = static_cast<Eigen::Index>(out.rows.size());
    // The scan needs memory for a few chunks whatever n is; the one product
    // takes m x n doubles and serves the small inputs and the shapes whose
    // product the scan cannot reproduce entry by entry.
    if (!(detail::entrywise_distances_apply(n, X.cols(), m) &&
          detail::neighbour_lists_by_scan(X, out.rows, out.k, out.neighbours)))
        out.neighbours = detail::neighbour_lists_by_product(X, out.rows, out.k, scratch);
    return out;
}

double noise_modulation_from_probes(const NoiseProbes& probes, const Eigen::VectorXd& y) {
    if (y.size() != probes.n)
        throw std::invalid_argument("noise_modulation_from_probes: the probes are of " + std::to_string(probes.n) +
                                    " rows, y has " + std::to_string(y.size()) + " entries");
    const double v_y = population_variance(y);
    if (v_y < 1e-12) return 0.0;  // constant targets count as pure noise
    if (probes.k < 1) return 1.0;
    const Eigen::VectorXd local = detail::means_of_lists(probes.neighbours, probes.k, y);
    const double v_s = local.size() == 1 ? 0.0 : population_variance(local);
    const double r = (v_s / v_y - 0.15) / 0.45;
    if (r >= 1.0 || std::isnan(r)) return 1.0;
    if (r <= 0.0) return 0.0;
    return r;
}

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                 std::int32_t k, std::int32_t seed, std::vector<double>& scratch) {
    const Eigen::Index n = X.rows();
    if (y.size() != n)
        throw std::invalid_argument("estimate_noise_modulation: X has " + std::to_string(n) +
                                    " rows, y has " + std::to_string(y.size()) + " entries");
    // Constant targets need no neighbours.
    if (population_variance(y) < 1e-12) return 0.0;
    return noise_modulation_from_probes(noise_probes(X, k, seed, scratch), y);
}

}  // namespace ostrel
