#include "pelm/partition_tree.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "pelm/batch_split_search.h"
#include "pelm/parallel.h"
#include "pelm/row_partition.h"

namespace pelm {

namespace {

// A node waiting to be split or made a leaf: its rows are order[begin, end).
struct PendingNode {
    std::int32_t node;
    std::size_t begin;
    std::size_t end;
    std::int32_t depth;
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
    std::vector<SplitCandidate> searched;  // per queue entry
    std::vector<std::size_t> left_rows;    // per queue entry, when its split was applied ahead
    std::vector<std::size_t> small_nodes;  // entries of a batch partitioned one per task
    std::vector<PendingNode> leaf_nodes;   // in leaf id order

    void reserve(std::size_t n) {
        if (rows.size() < n) rows.resize(n);
        if (spare.size() < n) spare.resize(n);
    }
};

GrowBuffers& grow_buffers() {
    thread_local GrowBuffers buffers;
    return buffers;
}

void check_feature_list(const std::vector<std::int32_t>& features, Eigen::Index d,
                        const char* what) {
    for (const std::int32_t f : features) {
        if (f < 0 || f >= d) {
            throw std::invalid_argument(std::string("PartitionTree::build: ") + what +
                                        " feature index " + std::to_string(f) +
                                        " outside 0.." + std::to_string(d - 1));
        }
    }
}

std::uint64_t node_seed(std::int32_t depth, std::int32_t random_state, std::int32_t node_index) {
    const std::uint64_t d = static_cast<std::uint64_t>(static_cast<std::int64_t>(depth));
    const std::uint64_t rs = static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
    const std::uint64_t idx = static_cast<std::uint64_t>(static_cast<std::int64_t>(node_index));
    return (d * 40503ULL) ^ rs ^ (idx * 2654435761ULL);
}

}  // namespace

void check_tree_capacity(std::int32_t max_depth, std::int32_t max_leaves, std::int32_t min_samples_leaf) {
    if (min_samples_leaf > 0) return;  // leaves hold rows: at most n of them
    // Every node splits until the depth or the leaf cap stops it.
    const std::int64_t depth_leaves =
        max_depth >= 62 ? INT64_MAX : (std::int64_t{1} << std::max<std::int32_t>(max_depth, 0));
    const std::int64_t leaves = std::min<std::int64_t>(depth_leaves, std::max<std::int32_t>(max_leaves, 1));
    if (leaves > kMaxFullTreeLeaves) {
        throw std::invalid_argument(
            "min_samples_leaf " + std::to_string(min_samples_leaf) +
            " lets even empty nodes split, and a full tree of max_depth " + std::to_string(max_depth) +
            " would have " + std::to_string(leaves) + " leaves (at most " +
            std::to_string(kMaxFullTreeLeaves) + "); use min_samples_leaf >= 1 or max_depth <= 16");
    }
}

std::pair<std::int32_t, std::int32_t> PartitionTree::auto_tune_params(std::int32_t n_samples,
                                                                      std::int32_t n_features,
                                                                      bool partitioning) {
    std::int32_t min_leaf;
    if (partitioning) {
        const std::int32_t t = 80 * n_features;
        min_leaf = t > 17 ? t / 3 : 5;
    } else {
        min_leaf = n_features + 2;
        const double root = std::sqrt(static_cast<double>(n_samples));
        if (root > static_cast<double>(min_leaf)) min_leaf = static_cast<std::int32_t>(root);
    }
    // A non-positive leaf minimum (only from nonsensical sizes) must not divide.
    const std::int32_t divisor = std::max<std::int32_t>(2 * min_leaf, 1);
    std::int32_t max_leaves = (3 * n_samples) / divisor;
    max_leaves = std::min<std::int32_t>(std::max<std::int32_t>(max_leaves, 30), 1500);
    return {max_leaves, min_leaf};
}

void PartitionTree::compute_own_edges(const MatrixView& X,
                                      const std::vector<std::int32_t>& continuous_features,
                                      std::int32_t bins) {
    const Eigen::Index n = X.rows();
    std::vector<std::vector<double>> new_edges;
    new_edges.reserve(continuous_features.size());
    std::vector<double> u(static_cast<std::size_t>(n));
    for (const std::int32_t f : continuous_features) {
        const double* col = X.data() + static_cast<Eigen::Index>(f) * X.outerStride();
        for (Eigen::Index i = 0; i < n; ++i) {
            if (std::isnan(col[i])) {
                throw std::invalid_argument("PartitionTree::build: X contains NaN at row " +
                                            std::to_string(i) + ", column " + std::to_string(f));
            }
        }
        u.assign(col, col + n);
        std::sort(u.begin(), u.end());
        u.erase(std::unique(u.begin(), u.end()), u.end());
        std::vector<double> e;
        if (!u.empty()) {
            const std::int64_t b = static_cast<std::int64_t>(u.size());
            const std::int64_t o = std::min<std::int64_t>(bins, b);
            e.reserve(static_cast<std::size_t>(std::max<std::int64_t>(o, 0) + 1));
            e.push_back(u[0]);
            for (std::int64_t i = 1; i <= o; ++i) {
                const double pos =
                    std::round(static_cast<double>(i) / static_cast<double>(o) * static_cast<double>(b - 1));
                const std::int64_t p = std::clamp<std::int64_t>(static_cast<std::int64_t>(pos), 0, b - 1);
                e.push_back(u[static_cast<std::size_t>(p)]);
            }
        }
        new_edges.push_back(std::move(e));
    }
    bin_edges = std::move(new_edges);
    edge_features = continuous_features;
    edges_ready = true;
}

Eigen::VectorXi PartitionTree::build(const MatrixView& X, const BinCodes& X_binned,
                                     const std::vector<std::int32_t>& continuous_features,
                                     const std::vector<std::int32_t>& binary_feature_list,
                                     const Eigen::VectorXd& y, const TreeParams& params,
                                     const Eigen::VectorXd* sample_weight,
                                     const std::vector<std::vector<double>>* edges) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (y.size() != n) {
        throw std::invalid_argument("PartitionTree::build: y has " + std::to_string(y.size()) +
                                    " entries, X has " + std::to_string(n) + " rows");
    }
    if (sample_weight != nullptr && sample_weight->size() != n) {
        throw std::invalid_argument("PartitionTree::build: sample_weight has " +
                                    std::to_string(sample_weight->size()) + " entries, X has " +
                                    std::to_string(n) + " rows");
    }
    const double* w = sample_weight == nullptr ? nullptr : sample_weight->data();
    if (X_binned.rows() != n ||
        X_binned.cols() != static_cast<Eigen::Index>(continuous_features.size())) {
        throw std::invalid_argument(
            "PartitionTree::build: code matrix is " + std::to_string(X_binned.rows()) + " x " +
            std::to_string(X_binned.cols()) + ", expected " + std::to_string(n) + " x " +
            std::to_string(continuous_features.size()));
    }
    if (n > INT32_MAX) throw std::invalid_argument("PartitionTree::build: too many rows");
    check_feature_list(continuous_features, d, "continuous");
    check_feature_list(binary_feature_list, d, "binary");

    const std::int32_t max_leaves = params.max_leaves;
    const std::int32_t min_samples_leaf = params.min_samples_leaf;
    check_tree_capacity(params.max_depth, max_leaves, min_samples_leaf);

    n_features = static_cast<std::int32_t>(d);
    binary_features = binary_feature_list;
    feature_importances.assign(static_cast<std::size_t>(d), 0.0);
    nodes.clear();
    // Room for the largest tree the leaf cap allows, but never more than a
    // tree over n rows can use: deep configurations would otherwise reserve
    // gigabytes up front.
    const std::int64_t node_room = std::min<std::int64_t>(2 * static_cast<std::int64_t>(max_leaves),
                                                          2 * static_cast<std::int64_t>(n) + 1);
    nodes.reserve(static_cast<std::size_t>(std::max<std::int64_t>(node_room, 1)));
    nodes.emplace_back();
    fitted = false;

    if (edges == nullptr) {
        if (!edges_ready || edge_features != continuous_features) {
            compute_own_edges(X, continuous_features, params.n_bins);
        }
        edges = &bin_edges;
    }
    const std::vector<std::vector<double>>& split_edges = *edges;
    n_bins = params.n_bins;
    if (split_edges.size() < continuous_features.size()) {
        throw std::invalid_argument("PartitionTree::build: " + std::to_string(split_edges.size()) +
                                    " edge lists for " + std::to_string(continuous_features.size()) +
                                    " continuous features");
    }

    // Every row ends in exactly one leaf, so every entry is written below.
    Eigen::VectorXi leaf_of_row(n);
    // Every node's rows are a range of one row list, in increasing row order
    // (a split partitions its range stably into its children's ranges). Nodes
    // wait in breadth-first order.
    const std::size_t n_rows = static_cast<std::size_t>(n);
    GrowBuffers& buf = grow_buffers();
    buf.reserve(n_rows);
    std::int32_t* order = buf.rows.data();
    for (std::size_t i = 0; i < n_rows; ++i) order[i] = static_cast<std::int32_t>(i);
    const double* yv = y.data();
    std::vector<PendingNode> queue;
    queue.reserve(static_cast<std::size_t>(std::max<std::int64_t>(node_room, 1)));
    queue.push_back(PendingNode{0, 0, n_rows, 0});
    std::size_t head = 0;
    std::int32_t leaves = 0;
    buf.leaf_nodes.clear();
    double total_gain = 0.0;
    const std::int64_t min_leaf = min_samples_leaf;
    // Continuous searches run ahead of the loop, a batch of waiting nodes at
    // a time (their rows are final once they wait): entries before
    // `searched_until` have their result in `searched`. A node is searched
    // unless it surely will not split: it needs enough rows and depth left,
    // and room under the leaf cap even if no node ahead of it in the queue
    // splits (leaves and waiting nodes only grow until its turn).
    std::vector<SplitCandidate>& searched = buf.searched;
    std::vector<std::size_t>& left_rows = buf.left_rows;
    std::size_t searched_until = 0;
    const std::size_t batch_cap = BatchSplitSearch::max_nodes(continuous_features.size());
    const auto could_split = [&](std::size_t entry) {
        const PendingNode& p = queue[entry];
        const std::int64_t waiting_after = static_cast<std::int64_t>(queue.size() - entry - 1);
        return static_cast<std::int64_t>(p.end - p.begin) >= 2 * min_leaf && p.depth < params.max_depth &&
               static_cast<std::int64_t>(leaves) + waiting_after + 1 < static_cast<std::int64_t>(max_leaves);
    };
    // A searched node's best split (continuous or binary) is applied to its
    // rows right away: the batch's nodes hold disjoint ranges of the row list
    // (and of `spare`), so they are partitioned side by side, the smaller
    // ones a node per task. A node that no longer splits when its turn comes
    // gets its row order back by a merge.
    const auto partition_ahead = [&](const std::vector<std::size_t>& entries) {
        buf.small_nodes.clear();
        std::size_t small_rows = 0;
        for (const std::size_t e : entries) {
            const PendingNode& p = queue[e];
            const std::size_t count = p.end - p.begin;
            SplitCandidate& best = searched[e];
            const SplitCandidate binary =
                binary_split_search(NodeRows{order + p.begin, count, yv, w}, X, binary_feature_list);
            if (binary.found && (!best.found || binary.gain > best.gain)) best = binary;
            if (!best.found) continue;
            if (count >= kParallelPartitionRows) {
                const double* col = X.data() + static_cast<Eigen::Index>(best.feature) * X.outerStride();
                left_rows[e] = partition_rows(order + p.begin, count, col, best.threshold, buf.spare.data() + p.begin);
            } else {
                buf.small_nodes.push_back(e);
                small_rows += count;
            }
        }
        const auto split_small = [&](std::int64_t i) {
            const std::size_t e = buf.small_nodes[static_cast<std::size_t>(i)];
            const PendingNode& p = queue[e];
            const SplitCandidate& best = searched[e];
            const double* col = X.data() + static_cast<Eigen::Index>(best.feature) * X.outerStride();
            left_rows[e] = partition_rows_serial(order + p.begin, p.end - p.begin, col, best.threshold,
                                                 buf.spare.data() + p.begin);
        };
        const std::int64_t n_small = static_cast<std::int64_t>(buf.small_nodes.size());
        if (small_rows >= static_cast<std::size_t>(kParallelElements)) {
            parallel_for(n_small, split_small);
        } else {
            for (std::int64_t i = 0; i < n_small; ++i) split_small(i);
        }
    };
    const auto search_ahead = [&]() {
        buf.batch.clear();
        if (searched.size() < queue.size()) {
            searched.resize(queue.size());
            left_rows.resize(queue.size());
        }
        std::vector<std::size_t> entries;
        while (searched_until < queue.size() && buf.batch.size() < batch_cap) {
            const std::size_t e = searched_until++;
            searched[e] = SplitCandidate{};
            if (!could_split(e)) continue;
            const PendingNode& p = queue[e];
            NodeSearch ns;
            ns.rows = NodeRows{order + p.begin, p.end - p.begin, yv, w};
            ns.seed = node_seed(p.depth, params.random_state, p.node);
            buf.batch.push_back(ns);
            entries.push_back(e);
        }
        buf.search.run(buf.batch, X_binned, continuous_features, split_edges, min_samples_leaf,
                       params.split_strategy);
        for (std::size_t j = 0; j < entries.size(); ++j) searched[entries[j]] = buf.batch[j].result;
        partition_ahead(entries);
    };

    while (head < queue.size()) {
        if (head >= searched_until) search_ahead();
        const std::size_t entry = head;
        const PendingNode pending = queue[head++];
        const std::int64_t waiting = static_cast<std::int64_t>(queue.size() - head);
        const std::size_t count = pending.end - pending.begin;
        std::int32_t* rows = order + pending.begin;

        bool split = false;
        // With a leaf minimum below 1 even empty nodes split (into empty
        // leaves of value 0); check_tree_capacity bounds how far that goes.
        const bool may_split = static_cast<std::int64_t>(count) >= 2 * min_leaf &&
                               pending.depth < params.max_depth &&
                               static_cast<std::int64_t>(leaves) + waiting + 1 <
                                   static_cast<std::int64_t>(max_leaves);
        // Only searched nodes can split (a node not searched surely does
        // not), and a searched node with a split has its rows partitioned.
        const SplitCandidate& best = searched[entry];
        if (best.found) {
            const std::size_t n_left = left_rows[entry];
            const std::size_t n_right = count - n_left;
            if (may_split && static_cast<std::int64_t>(n_left) >= min_leaf &&
                static_cast<std::int64_t>(n_right) >= min_leaf) {
                const std::int32_t left = static_cast<std::int32_t>(nodes.size());
                TreeNode& tn = nodes[static_cast<std::size_t>(pending.node)];
                tn.feature = best.feature;
                tn.threshold = best.threshold;
                tn.is_binary = best.is_binary;
                tn.left = left;
                tn.right = left + 1;
                nodes.emplace_back();
                nodes.emplace_back();
                feature_importances[static_cast<std::size_t>(best.feature)] += best.gain;
                total_gain += best.gain;
                const std::size_t mid = pending.begin + n_left;
                queue.push_back(PendingNode{left, pending.begin, mid, pending.depth + 1});
                queue.push_back(PendingNode{left + 1, mid, pending.end, pending.depth + 1});
                split = true;
            } else {
                // Refused: both sides hold increasing rows, so merging
                // them gives back the node's row order.
                std::merge(rows, rows + n_left, rows + n_left, rows + count, buf.spare.data());
                std::copy_n(buf.spare.data(), count, rows);
            }
        }
        if (!split) {
            TreeNode& tn = nodes[static_cast<std::size_t>(pending.node)];
            tn.is_leaf = true;
            tn.leaf_id = leaves++;
            buf.leaf_nodes.push_back(pending);
        }
    }

    // Leaves' rows are final now. Each leaf's value is summed over its rows
    // in row order by one task; the row-to-leaf map is written in runs of
    // row numbers (each leaf's rows are increasing, so a run's share of a
    // leaf is found by bisection), so no two threads write the same lines.
    const std::vector<PendingNode>& leaf_nodes = buf.leaf_nodes;
    const auto leaf_value = [&](std::int64_t l) {
        const PendingNode& p = leaf_nodes[static_cast<std::size_t>(l)];
        TreeNode& tn = nodes[static_cast<std::size_t>(p.node)];
        const std::size_t count = p.end - p.begin;
        const std::int32_t* rows = order + p.begin;
        double sum = 0.0;
        if (w == nullptr) {
            for (std::size_t i = 0; i < count; ++i) sum += yv[rows[i]];
            tn.value = count == 0 ? 0.0 : sum / static_cast<double>(count);
        } else {
            // Weighted mean; a leaf without weight (or without rows) is 0.
            double weight = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const std::int32_t r = rows[i];
                sum += w[r] * yv[r];
                weight += w[r];
            }
            tn.value = weight > 0.0 ? sum / weight : 0.0;
        }
    };
    if (n_rows >= static_cast<std::size_t>(kParallelElements)) {
        parallel_for(static_cast<std::int64_t>(leaf_nodes.size()), leaf_value);
    } else {
        for (std::size_t l = 0; l < leaf_nodes.size(); ++l) leaf_value(static_cast<std::int64_t>(l));
    }
    parallel_ranges(static_cast<std::int64_t>(n_rows), kParallelElements, [&](std::int64_t lo, std::int64_t hi) {
        for (const PendingNode& p : leaf_nodes) {
            const std::int32_t id = nodes[static_cast<std::size_t>(p.node)].leaf_id;
            const std::int32_t* first = std::lower_bound(order + p.begin, order + p.end, static_cast<std::int32_t>(lo));
            for (const std::int32_t* r = first; r != order + p.end && *r < hi; ++r) leaf_of_row[*r] = id;
        }
    });

    n_leaves = leaves;
    if (total_gain > 0.0) {
        for (double& v : feature_importances) v /= total_gain;
    }
    fitted = true;
    return leaf_of_row;
}

void PartitionTree::check_predict_input(const MatrixView& X) const {
    if (!fitted) throw std::runtime_error("PartitionTree not fitted");
    if (X.cols() != n_features) {
        throw std::invalid_argument("PartitionTree: X has " + std::to_string(X.cols()) +
                                    " columns, the tree was built on " + std::to_string(n_features));
    }
}

namespace {

// The tree copied into steps that need no branch: every leaf points to itself
// and a step goes to child[right], right = !(threshold >= x) (so a NaN goes
// right), exactly as leaf_node decides. A row then takes `steps` steps, the
// depth of the deepest leaf, and stops on the leaf leaf_node reaches.
struct WalkNode {
    double threshold;
    std::int32_t feature;
    std::int32_t child[2];  // positions in the tree's node list
};

struct Walker {
    std::vector<WalkNode> nodes;
    std::int32_t steps = 0;

    explicit Walker(const std::vector<TreeNode>& tree) : nodes(tree.size()) {
        // Depths from the root, for trees that list children after parents
        // (every grown tree); any other tree is walked node by node.
        std::vector<std::int32_t> depth(tree.size(), 0);
        for (std::size_t i = 0; i < tree.size(); ++i) {
            const TreeNode& t = tree[i];
            WalkNode& w = nodes[i];
            if (t.is_leaf) {
                w.threshold = 0.0;
                w.feature = 0;
                w.child[0] = w.child[1] = static_cast<std::int32_t>(i);
                steps = std::max(steps, depth[i]);
                continue;
            }
            w.threshold = t.threshold;
            w.feature = t.feature;
            w.child[0] = t.left;
            w.child[1] = t.right;
            for (const std::int32_t c : {t.left, t.right}) {
                if (c <= static_cast<std::int32_t>(i) || c >= static_cast<std::int32_t>(tree.size())) {
                    steps = -1;
                    return;
                }
                depth[static_cast<std::size_t>(c)] = depth[i] + 1;
            }
        }
    }
    bool usable() const { return steps >= 0; }

    std::int32_t leaf_node(const double* row, Eigen::Index stride) const {
        const WalkNode* base = nodes.data();
        std::int32_t k = 0;
        for (std::int32_t s = 0; s < steps; ++s) {
            const WalkNode& w = base[k];
            k = w.child[!(w.threshold >= row[static_cast<Eigen::Index>(w.feature) * stride])];
        }
        return k;
    }
};

// Rows per task when a tree scores many rows on the engine's threads (fewer
// rows stay on the calling thread); each row's result is its own, so the
// blocks can run in any order.
constexpr Eigen::Index kScoreBlock = 8192;

template <typename Visit>
void for_each_leaf(const PartitionTree& tree, const MatrixView& X, const Visit& visit) {
    const Eigen::Index n = X.rows();
    const Eigen::Index stride = X.outerStride();
    const double* data = X.data();
    const Walker walker(tree.nodes);
    const Eigen::Index blocks = (n + kScoreBlock - 1) / kScoreBlock;
    parallel_for(blocks, [&](std::int64_t b) {
        const Eigen::Index start = static_cast<Eigen::Index>(b) * kScoreBlock;
        const Eigen::Index stop = std::min(n, start + kScoreBlock);
        if (walker.usable()) {
            for (Eigen::Index i = start; i < stop; ++i) visit(i, walker.leaf_node(data + i, stride));
        } else {
            for (Eigen::Index i = start; i < stop; ++i) visit(i, tree.leaf_node(data + i, stride));
        }
    });
}

}  // namespace

Eigen::VectorXi PartitionTree::apply(const MatrixView& X) const {
    check_predict_input(X);
    Eigen::VectorXi out(X.rows());
    const TreeNode* base = nodes.data();
    for_each_leaf(*this, X, [&](Eigen::Index i, std::int32_t leaf) { out[i] = base[leaf].leaf_id; });
    return out;
}

void PartitionTree::predict_into(const MatrixView& X, Eigen::VectorXd& out) const {
    check_predict_input(X);
    if (out.size() != X.rows()) out.resize(X.rows());
    const TreeNode* base = nodes.data();
    for_each_leaf(*this, X, [&](Eigen::Index i, std::int32_t leaf) { out[i] = base[leaf].value; });
}

Eigen::VectorXd PartitionTree::predict(const MatrixView& X) const {
    Eigen::VectorXd out;
    predict_into(X, out);
    return out;
}

std::vector<double> PartitionTree::leaf_values() const {
    std::vector<double> values(static_cast<std::size_t>(std::max(n_leaves, 0)), 0.0);
    for (const TreeNode& node : nodes) {
        if (node.is_leaf && node.leaf_id >= 0 && node.leaf_id < n_leaves) {
            values[static_cast<std::size_t>(node.leaf_id)] = node.value;
        }
    }
    return values;
}

void PartitionTree::set_leaf_values(const std::vector<double>& values) {
    if (values.size() != static_cast<std::size_t>(std::max(n_leaves, 0))) {
        throw std::invalid_argument("set_leaf_values: " + std::to_string(values.size()) + " values for " +
                                    std::to_string(n_leaves) + " leaves");
    }
    for (TreeNode& node : nodes) {
        if (node.is_leaf && node.leaf_id >= 0 && node.leaf_id < n_leaves) {
            node.value = values[static_cast<std::size_t>(node.leaf_id)];
        }
    }
}

SplitCandidate PartitionTree::evaluate_continuous_splits(
    const std::vector<std::int32_t>& rows, const BinCodes& X_binned,
    const std::vector<std::int32_t>& continuous_features, const Eigen::VectorXd& y,
    const std::vector<std::vector<double>>& edges, std::int32_t /*bins*/,
    std::int32_t min_samples_leaf, SplitStrategy strategy, std::uint64_t seed) {
    // Every one-byte code has its own histogram slot, so the bin count is not
    // needed to size the histograms; it is kept for the caller's symmetry.
    if (X_binned.cols() != static_cast<Eigen::Index>(continuous_features.size()) ||
        edges.size() < continuous_features.size()) {
        throw std::invalid_argument("evaluate_continuous_splits: " +
                                    std::to_string(continuous_features.size()) + " features, " +
                                    std::to_string(X_binned.cols()) + " code columns, " +
                                    std::to_string(edges.size()) + " edge lists");
    }
    for (const std::int32_t r : rows) {
        if (r < 0 || r >= X_binned.rows() || r >= y.size()) {
            throw std::invalid_argument("evaluate_continuous_splits: row " + std::to_string(r) +
                                        " outside the " + std::to_string(X_binned.rows()) + " rows");
        }
    }
    SplitScratch scratch;
    return continuous_split_search(rows, X_binned, continuous_features, y, edges, min_samples_leaf,
                                   strategy, seed, scratch);
}

SplitCandidate PartitionTree::evaluate_binary_splits(const std::vector<std::int32_t>& rows,
                                                     const MatrixView& X,
                                                     const std::vector<std::int32_t>& binary_feature_list,
                                                     const Eigen::VectorXd& y) const {
    for (const std::int32_t f : binary_feature_list) {
        if (f < 0 || f >= X.cols()) {
            throw std::invalid_argument("evaluate_binary_splits: feature " + std::to_string(f) +
                                        " outside the " + std::to_string(X.cols()) + " columns");
        }
    }
    for (const std::int32_t r : rows) {
        if (r < 0 || r >= X.rows() || r >= y.size()) {
            throw std::invalid_argument("evaluate_binary_splits: row " + std::to_string(r) +
                                        " outside the " + std::to_string(X.rows()) + " rows");
        }
    }
    return binary_split_search(rows, X, binary_feature_list, y);
}

}  // namespace pelm
