/*
 * Writes and reads the parts of a geometry model as a flat run of fields: config, whitener,
 * binner, partition tree, feature lists and, on request, the training rows with what was derived
 * from them. Nothing in the run names a field, so each reader must take the fields in the order
 * its writer put them, with the format version choosing between layouts. The readers check as they
 * go, since a later piece is measured against an earlier one: the whitener gives the column count,
 * the tree the leaf count, X_z the row count. A reader notes the offset before a piece and passes
 * it to fail_at, so a refusal points at the start of that piece. The code after a failed check
 * relies on fail_at not returning.
 */
#include "persist/geometry_codec.h"

#include "ostrel/finite.h"
#include "pelm/missing_bin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::persist {

namespace {

// Passed as the maximum where a list has no fixed bound of its own. Where its length must agree
// with another field, the comparison follows the read, as with importances against the tree's
// feature count.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
// Worker threads a geometry model may ask for: a count, so it is bounded.
constexpr std::int32_t kMaxThreads = 1024;
// Encoded size of one tree node.
constexpr std::size_t kNodeBytes = 30;
// A tree node's flag byte (format 3 on; earlier formats hold the binary flag alone).
constexpr std::uint8_t kNodeBinary = 1;
// The flag values are single bits, so they combine in one byte: 6 is a split on levels (4) that
// sends missing values left (2). A new flag needs the next free bit and a place in the mask
// read_node tests.
constexpr std::uint8_t kNodeMissingLeft = 2;
constexpr std::uint8_t kNodeLevels = 4;

// Takes the widest signed type so that 32-bit fields, Eigen indices and flag bytes all convert
// without loss; std::size_t values are cast at the call.
std::string num(long long v) { return std::to_string(v); }

// Column indices 0 .. d - 1, each below d.
void check_indices(const ByteReader& r, std::size_t at, const std::vector<std::int32_t>& list,
                   std::int32_t d, const char* what) {
    // An empty list passes. Only the range is tested here; order and repeats matter for the
    // model's own feature lists, where lists_split_columns checks them.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] < 0 || list[i] >= d) {
            r.fail_at(at, std::string(what) + " entry " + num(static_cast<long long>(i)) + " is " +
                              num(list[i]) + ", outside 0.." + num(d - 1));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- whitener

void write_whitener(ByteWriter& w, const pelm::Whitener& whitener) {
    // The field order is the format: read_whitener takes the same four in the same sequence, and a
    // change here must be made there too.
    w.boolean(whitener.fitted);
    w.f64_list(whitener.means);
    w.f64_list(whitener.scales);
    w.bool_list(whitener.cat_mask);
}

pelm::Whitener read_whitener(ByteReader& r) {
    pelm::Whitener wh;
    // Taken before the first field, so the messages below point at the start of the whitener
    // whichever of its lists is at fault.
    const std::size_t at = r.offset();
    wh.fitted = r.boolean("whitener fitted flag");
    wh.means = r.f64_vector("whitener means", kNoLimit);
    wh.scales = r.f64_vector("whitener scales", kNoLimit);
    wh.cat_mask = r.bool_list("whitener categorical mask", kNoLimit);
    // The means set the column count, and the scales and mask must agree with it before the loop
    // below indexes the scales by it. Zero columns pass here; read_pelm_pieces refuses them for a
    // geometry model.
    const std::size_t d = static_cast<std::size_t>(wh.means.size());
    if (static_cast<std::size_t>(wh.scales.size()) != d || wh.cat_mask.size() != d) {
        r.fail_at(at, "whitener has " + num(static_cast<long long>(d)) + " means, " +
                          num(static_cast<long long>(wh.scales.size())) + " scales and " +
                          num(static_cast<long long>(wh.cat_mask.size())) + " mask entries");
    }
    if (!ostrel::all_finite(wh.means.data(), d)) r.fail_at(at, "whitener means must be finite");
    for (std::size_t j = 0; j < d; ++j) {
        const double s = wh.scales[static_cast<Eigen::Index>(j)];
        // Written as a negated condition so that NaN is refused along with zero, negative and
        // infinite scales.
        if (!(std::isfinite(s) && s > 0.0)) {
            r.fail_at(at, "whitener scale " + num(static_cast<long long>(j)) + " must be finite and positive");
        }
    }
    return wh;
}

// ---------------------------------------------------------------- binner

std::vector<std::vector<double>> read_edge_lists(ByteReader& r, const char* what, bool missing_bins) {
    const std::size_t at = r.offset();
    std::vector<std::vector<double>> lists = r.f64_lists(what, kNoLimit, kMaxEdgesPerColumn);
    for (std::size_t j = 0; j < lists.size(); ++j) {
        const std::vector<double>& e = lists[j];
        // A column's missing-bin marker ends its list, after its values.
        const std::size_t values = missing_bins && e.size() > 1 ? pelm::value_edge_count(e) : e.size();
        // Equal neighbours are allowed: 1, 2, 2 passes, while 2, 1 fails at k = 1. The marker is
        // kept out of the loop because it is not a value to be ordered; for a binner,
        // valid_column_edges looks at the whole list afterwards.
        for (std::size_t k = 0; k < values; ++k) {
            if (std::isnan(e[k]) || (k > 0 && !(e[k - 1] <= e[k]))) {
                r.fail_at(at, std::string(what) + " of column " + num(static_cast<long long>(j)) +
                                  " must be ascending numbers");
            }
        }
    }
    return lists;
}

void write_binner(ByteWriter& w, const pelm::Binner& binner) {
    // A list with a missing bin asks for the format that knows the marker, because read_binner
    // looks for markers from that version on and would otherwise take the marker for an ordinary
    // edge.
    for (const std::vector<double>& e : binner.edges) {
        if (pelm::has_missing_bin(e)) w.require_version(kMissingValuesVersion);
    }
    // The bin count goes first because read_binner needs it to judge the edge lists that come
    // last.
    w.i32(binner.n_bins);
    w.boolean(binner.fitted);
    w.bool_list(binner.is_binary);
    w.f64_lists(binner.edges);
}

pelm::Binner read_binner(ByteReader& r, std::uint32_t version) {
    pelm::Binner b;
    const std::size_t at = r.offset();
    b.n_bins = r.i32("binner bin count");
    // Checked before anything else is read, as the count is later handed to valid_column_edges as
    // the limit for each column.
    if (b.n_bins < 2 || b.n_bins > pelm::kMaxBins) {
        r.fail_at(at, "binner bin count " + num(b.n_bins) + " outside 2.." + num(pelm::kMaxBins));
    }
    b.fitted = r.boolean("binner fitted flag");
    b.is_binary = r.bool_list("binner binary mask", kNoLimit);
    const bool missing_bins = version >= kMissingValuesVersion;
    b.edges = read_edge_lists(r, "binner edges", missing_bins);
    // The two lengths must agree before the loop below, which walks the edge lists but also
    // indexes the binary mask with the same j.
    if (b.edges.size() != b.is_binary.size()) {
        r.fail_at(at, "binner has " + num(static_cast<long long>(b.edges.size())) + " edge lists for " +
                          num(static_cast<long long>(b.is_binary.size())) + " columns");
    }
    // Together with the length check above, this leaves an unfitted binner with an empty mask as
    // well.
    if (!b.fitted && !b.edges.empty()) r.fail_at(at, "an unfitted binner holds edges");
    for (std::size_t j = 0; j < b.edges.size(); ++j) {
        const std::vector<double>& e = b.edges[j];
        // read_edge_lists has settled the order of the values; this settles whether the list suits
        // its column, given the column's kind, the bin count and whether the format allows a
        // missing bin.
        if (!pelm::valid_column_edges(e, b.is_binary[j], b.n_bins, missing_bins)) {
            r.fail_at(at, "binner edges of column " + num(static_cast<long long>(j)) + " (" +
                              num(static_cast<long long>(e.size())) + " values) do not fit a " +
                              (b.is_binary[j] ? "binary" : "continuous") + " column with " + num(b.n_bins) +
                              " bins");
        }
    }
    return b;
}

// ---------------------------------------------------------------- tree

void write_tree(ByteWriter& w, const pelm::PartitionTree& tree, bool with_edges) {
    // Without with_edges the bytes hold no trace of the tree's edge features or edges, so the
    // reader has to call read_tree with a shared feature list. A mismatch between the two calls
    // would shift everything read after the tree.
    const pelm::TreeBinning& binning = tree.binning();
    w.boolean(tree.fitted());
    w.i32(tree.n_features());
    w.i32(tree.n_leaves());
    w.i32(binning.n_bins);
    w.boolean(binning.edges_ready);
    w.i32_list(tree.binary_features());
    w.f64_list(tree.feature_importances());
    w.u32(static_cast<std::uint32_t>(tree.nodes().size()));
    // A separate pass ahead of the nodes, so that the need for the newer format is declared before
    // w.version() is asked further down. Otherwise a tree could name level sets whose block was
    // then left out.
    for (const pelm::TreeNode& node : tree.nodes()) {
        if (node.missing_left || node.category_set >= 0) w.require_version(kMissingValuesVersion);
    }
    for (const pelm::TreeNode& node : tree.nodes()) {
        // A leaf never gets the levels flag, whatever its category_set holds. A split with
        // category_set 3 stores 3.0 in the threshold slot and sets bit 4 of the flag byte; a
        // double holds each 32-bit index exactly.
        const bool levels = !node.is_leaf && node.category_set >= 0;
        w.i32(node.feature);
        // A split on levels holds the index of its level set here.
        w.f64(levels ? static_cast<double>(node.category_set) : node.threshold);
        // The binary flag, and from format 3 on the missing side in bit 1
        // and a split on levels in bit 2.
        w.u8(static_cast<std::uint8_t>((node.is_binary ? kNodeBinary : 0) | (node.missing_left ? kNodeMissingLeft : 0) |
                                       (levels ? kNodeLevels : 0)));
        // Children are positions in this same node list, so the nodes must be written in their
        // stored order.
        w.i32(node.left);
        w.i32(node.right);
        w.boolean(node.is_leaf);
        w.i32(node.leaf_id);
        w.f64(node.value);
    }
    // An empty list is valid and means the tree has no covers. read_tree expects this list from
    // format 2 on.
    w.f64_list(tree.covers());
    // The version decides, not whether there are sets, because read_tree has only the version to
    // go by. In format 3 a tree without level splits therefore still writes a count of 0.
    if (w.version() >= kMissingValuesVersion) {
        // Format 3: the level sets, four 64-bit words each.
        w.u32(static_cast<std::uint32_t>(tree.parts().category_sets.size()));
        for (const pelm::CategorySet& set : tree.parts().category_sets) {
            for (const std::uint64_t word : set.bits) w.u64(word);
        }
    }
    if (with_edges) {
        w.i32_list(binning.features);
        w.f64_lists(binning.edges);
    }
}

namespace {

// The fixed fields: fitted flag, feature, leaf and bin counts, edges-ready
// flag, binary features and importances (one per feature).
void read_tree_header(ByteReader& r, pelm::PartitionTree::Parts& t) {
    // The leaf count is read here but judged in read_tree_nodes, since its upper bound is the
    // number of nodes, which comes later in the bytes.
    const std::size_t at = r.offset();
    if (!r.boolean("tree fitted flag")) r.fail_at(at, "a stored tree must be fitted");
    t.n_features = r.i32("tree feature count");
    t.n_leaves = r.i32("tree leaf count");
    t.binning.n_bins = r.i32("tree bin count");
    // The feature count has to be valid before the lists below, which are checked against it:
    // entries of binary_features by range, feature_importances by length.
    if (t.n_features < 1) r.fail_at(at, "tree feature count " + num(t.n_features) + " must be at least 1");
    if (t.binning.n_bins < 2 || t.binning.n_bins > pelm::kMaxBins) {
        r.fail_at(at, "tree bin count " + num(t.binning.n_bins) + " outside 2.." + num(pelm::kMaxBins));
    }
    t.binning.edges_ready = r.boolean("tree edges-ready flag");
    const std::size_t lists_at = r.offset();
    t.binary_features = r.i32_list("tree binary features", kNoLimit);
    check_indices(r, lists_at, t.binary_features, t.n_features, "tree binary features");
    t.feature_importances = r.f64_list("tree feature importances", kNoLimit);
    if (t.feature_importances.size() != static_cast<std::size_t>(t.n_features)) {
        r.fail_at(lists_at, "tree has " + num(static_cast<long long>(t.feature_importances.size())) +
                                " feature importances for " + num(t.n_features) + " features");
    }
}

// A leaf's id lies in 0 .. n_leaves - 1 and is not taken yet.
void check_leaf(const ByteReader& r, std::size_t at, const std::string& where, const pelm::TreeNode& node,
                std::vector<bool>& leaf_seen) {
    // leaf_seen has one entry per expected leaf, so its size doubles as the leaf count. It is
    // shared across the calls for one tree, which is how a repeated id is noticed.
    const std::int32_t n_leaves = static_cast<std::int32_t>(leaf_seen.size());
    if (node.leaf_id < 0 || node.leaf_id >= n_leaves) {
        r.fail_at(at, where + ": leaf id " + num(node.leaf_id) + " outside 0.." + num(n_leaves - 1));
    }
    if (leaf_seen[static_cast<std::size_t>(node.leaf_id)]) {
        r.fail_at(at, where + ": leaf id " + num(node.leaf_id) + " appears twice");
    }
    leaf_seen[static_cast<std::size_t>(node.leaf_id)] = true;
}

// A split node's children come after it (so every traversal ends within the
// node count), its feature is a column and its threshold a number.
void check_split(const ByteReader& r, std::size_t at, const std::string& where, const pelm::TreeNode& node,
                 std::int32_t i, std::int32_t size, std::int32_t n_features) {
    // In a tree of 3 nodes, node 0 may have children 1 and 2. Node 2 could not be a split, because
    // the allowed range 3..2 is empty, so the last node has to be a leaf. Cycles are ruled out by
    // the same test.
    if (node.left <= i || node.left >= size || node.right <= i || node.right >= size) {
        r.fail_at(at, where + ": children " + num(node.left) + ", " + num(node.right) + " must lie in " +
                          num(i + 1) + ".." + num(size - 1));
    }
    if (node.feature < 0 || node.feature >= n_features) {
        r.fail_at(at, where + ": feature " + num(node.feature) + " outside 0.." + num(n_features - 1));
    }
    // Infinite thresholds pass. For a split on levels read_node has already moved the index out of
    // the threshold and left 0.0, so this test has no effect there.
    if (std::isnan(node.threshold)) r.fail_at(at, where + ": threshold is NaN");
}

// Reads one node in the order write_tree wrote it and checks only what can be judged from the node
// alone. Ranges that depend on the tree, such as children, feature and leaf id, are left to
// check_split and check_leaf.
pelm::TreeNode read_node(ByteReader& r, std::uint32_t version) {
    pelm::TreeNode node;
    node.feature = r.i32("tree node");
    node.threshold = r.f64("tree node");
    if (version >= kMissingValuesVersion) {
        const std::size_t at = r.offset();
        const std::uint8_t flags = r.u8("tree node flags");
        // Refuses a byte with a bit outside 1, 2 and 4, such as 8, rather than ignoring a property
        // the reader does not understand.
        if (flags & ~(kNodeBinary | kNodeMissingLeft | kNodeLevels)) {
            r.fail_at(at, "tree node flags " + num(flags) + " are unknown");
        }
        node.is_binary = (flags & kNodeBinary) != 0;
        node.missing_left = (flags & kNodeMissingLeft) != 0;
        if (flags & kNodeLevels) {
            // The index of the node's level set, checked against the sets once they are read.
            if (!(node.threshold >= 0.0 && node.threshold < 2147483647.0 && std::floor(node.threshold) == node.threshold)) {
                r.fail_at(at, "tree node level set index is not a whole number from 0");
            }
            // The range test above makes this cast well defined, and NaN fails it too. A stored
            // 3.0 becomes category_set 3, and the threshold goes back to 0.0 so the index is not
            // mistaken for a split value.
            node.category_set = static_cast<std::int32_t>(node.threshold);
            node.threshold = 0.0;
        }
    } else {
        // Before format 3 the byte is a plain boolean; missing_left and category_set keep the
        // values a new TreeNode starts with.
        node.is_binary = r.boolean("tree node binary flag");
    }
    node.left = r.i32("tree node");
    node.right = r.i32("tree node");
    node.is_leaf = r.boolean("tree node leaf flag");
    node.leaf_id = r.i32("tree node");
    node.value = r.f64("tree node");
    return node;
}

// The node list: at least one node and at most as many leaves as nodes,
// every leaf id 0 .. n_leaves - 1 exactly once.
void read_tree_nodes(ByteReader& r, std::size_t tree_at, pelm::PartitionTree::Parts& t, std::uint32_t version) {
    const std::size_t nodes_at = r.offset();
    const std::size_t n_nodes =
        r.count("tree nodes", kNodeBytes, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    // Both counts are settled before leaf_seen is allocated, so its size is bounded by the node
    // count. The leaf count was read in the header, which is why its error is reported at tree_at.
    if (n_nodes < 1) r.fail_at(nodes_at, "a fitted tree needs at least one node");
    if (t.n_leaves < 1 || static_cast<std::size_t>(t.n_leaves) > n_nodes) {
        r.fail_at(tree_at, "tree leaf count " + num(t.n_leaves) + " outside 1.." + num(static_cast<long long>(n_nodes)));
    }
    t.nodes.resize(n_nodes);
    std::vector<bool> leaf_seen(static_cast<std::size_t>(t.n_leaves), false);
    // The cast cannot overflow, because the count above was capped at the largest 32-bit signed
    // value. Node links are 32-bit as well.
    const std::int32_t size = static_cast<std::int32_t>(n_nodes);
    for (std::int32_t i = 0; i < size; ++i) {
        const std::size_t node_at = r.offset();
        // The node is stored first and checked through a reference to its slot. The reference
        // stays valid because the vector got its full size before the loop.
        const pelm::TreeNode& node = t.nodes[static_cast<std::size_t>(i)] = read_node(r, version);
        const std::string where = "tree node " + num(i) + " of " + num(size);
        if (node.is_leaf) {
            check_leaf(r, node_at, where, node, leaf_seen);
        } else {
            check_split(r, node_at, where, node, i, size, t.n_features);
        }
    }
    // check_leaf has ruled out ids that repeat or fall outside the range; this finds the gaps.
    // With 3 leaves expected and only ids 0 and 2 present, it stops at k = 1.
    for (std::size_t k = 0; k < leaf_seen.size(); ++k) {
        if (!leaf_seen[k]) r.fail_at(nodes_at, "tree has no leaf with id " + num(static_cast<long long>(k)));
    }
}

// Per node the training rows (or weight) that reached it, or none.
void read_tree_covers(ByteReader& r, pelm::PartitionTree::Parts& t) {
    const std::size_t at = r.offset();
    t.covers = r.f64_list("tree covers", kNoLimit);
    // Empty means no covers were kept; otherwise there is exactly one entry per node, so covers
    // can be indexed by node.
    if (!t.covers.empty() && t.covers.size() != t.nodes.size()) {
        r.fail_at(at, "tree has " + num(static_cast<long long>(t.covers.size())) + " covers for " +
                          num(static_cast<long long>(t.nodes.size())) + " nodes");
    }
}

// The level sets of the tree's splits on levels, one per such split named.
void read_category_sets(ByteReader& r, pelm::PartitionTree::Parts& t) {
    const std::size_t at = r.offset();
    // A set takes 32 bytes, four words of 8. The node count serves as the cap, since a node names
    // at most one set.
    const std::size_t n = r.count("tree level sets", 32, t.nodes.size());
    t.category_sets.resize(n);
    for (pelm::CategorySet& set : t.category_sets) {
        for (std::uint64_t& word : set.bits) word = r.u64("tree level set");
    }
    // Runs here because the sets follow the nodes in the bytes, so read_node could not know how
    // many there are. With 2 sets, index 1 passes and 2 is refused; a negative index marks a split
    // on a threshold and passes.
    for (const pelm::TreeNode& node : t.nodes) {
        if (!node.is_leaf && node.category_set >= static_cast<std::int32_t>(n)) {
            r.fail_at(at, "a tree node names level set " + num(node.category_set) + " of " +
                              num(static_cast<long long>(n)));
        }
    }
}

// The tree's own edges: one list per edge feature, each feature a column.
void read_tree_edges(ByteReader& r, pelm::PartitionTree::Parts& t) {
    const std::size_t edges_at = r.offset();
    t.binning.features = r.i32_list("tree edge features", kNoLimit);
    check_indices(r, edges_at, t.binning.features, t.n_features, "tree edge features");
    t.binning.edges = read_edge_lists(r, "tree edges");
    // The two lists run in parallel: edge list k belongs to the column named by entry k of the
    // features, so their lengths must be equal.
    if (t.binning.edges.size() != t.binning.features.size()) {
        r.fail_at(edges_at, "tree has " + num(static_cast<long long>(t.binning.edges.size())) + " edge lists for " +
                                num(static_cast<long long>(t.binning.features.size())) + " edge features");
    }
}

}  // namespace

// Reads what write_tree wrote, in the same order, and builds the tree once its parts have passed
// their checks. A null shared_edge_features means the tree's own edges follow in the bytes;
// otherwise none are read.
pelm::PartitionTree read_tree(ByteReader& r, const std::vector<std::int32_t>* shared_edge_features,
                              std::uint32_t version) {
    pelm::PartitionTree::Parts t;
    const std::size_t at = r.offset();
    read_tree_header(r, t);
    read_tree_nodes(r, at, t, version);
    // The optional blocks are picked by version alone: format 1 has neither, format 2 adds the
    // covers, and kMissingValuesVersion adds the level sets after them.
    if (version >= 2) read_tree_covers(r, t);
    if (version >= kMissingValuesVersion) read_category_sets(r, t);
    if (shared_edge_features == nullptr) {
        read_tree_edges(r, t);
    } else {
        // Copies which columns have edges but leaves the edge lists themselves empty, so the tree
        // does not hold a second copy of edges stored elsewhere.
        t.binning.features = *shared_edge_features;
    }
    return pelm::PartitionTree(std::move(t));
}

// ---------------------------------------------------------------- geometry model

void write_pelm_config(ByteWriter& w, const pelm::PELMConfig& c) {
    // Thirteen fields in a fixed order that read_pelm_config repeats. The enums are stored as
    // their 32-bit numeric values, so renumbering one would change the meaning of files already
    // written.
    w.i32(c.max_leaves);
    w.i32(c.min_samples_leaf);
    w.i32(c.max_depth);
    w.i32(c.n_bins);
    w.i32(c.n_threads);
    w.i32(c.random_state);
    w.f32(c.y_weight);
    w.boolean(c.blend_cross_term);
    w.boolean(c.auto_tune);
    w.string(c.bandwidth);
    w.i32(static_cast<std::int32_t>(c.split_strategy));
    w.i32(static_cast<std::int32_t>(c.partitioner));
    w.i32(static_cast<std::int32_t>(c.generation_strategy));
}

pelm::PELMConfig read_pelm_config(ByteReader& r) {
    pelm::PELMConfig c;
    const std::size_t at = r.offset();
    c.max_leaves = r.i32("geometry config");
    c.min_samples_leaf = r.i32("geometry config");
    c.max_depth = r.i32("geometry config");
    c.n_bins = r.i32("geometry config");
    c.n_threads = r.i32("geometry config");
    c.random_state = r.i32("geometry config");
    c.y_weight = r.f32("geometry config");
    c.blend_cross_term = r.boolean("geometry config blend_cross_term");
    c.auto_tune = r.boolean("geometry config auto_tune");
    c.bandwidth = r.string("geometry config bandwidth", kMaxTextLength);
    // Kept as a plain integer, like generation below, and turned into its enum only after the
    // check on it has passed.
    const std::int32_t split = r.i32("geometry config");
    c.partitioner = static_cast<pelm::Partitioner>(r.i32("geometry config"));
    const std::int32_t generation = r.i32("geometry config");
    if (c.n_bins < 2 || c.n_bins > pelm::kMaxBins) {
        r.fail_at(at, "geometry config n_bins " + num(c.n_bins) + " outside 2.." + num(pelm::kMaxBins));
    }
    if (c.n_threads > kMaxThreads) {
        r.fail_at(at, "geometry config n_threads " + num(c.n_threads) + " exceeds " + num(kMaxThreads));
    }
    if (split != pelm::BestSplit && split != pelm::RandomPerFeature) {
        r.fail_at(at, "unknown split strategy " + num(split));
    }
    // Accepts the numeric range from Epanechnikov to Laplace, so a kind numbered after Laplace is
    // refused until this bound is moved.
    if (generation < pelm::Epanechnikov || generation > pelm::Laplace) {
        r.fail_at(at, "unknown generation strategy " + num(generation));
    }
    c.split_strategy = static_cast<pelm::SplitStrategy>(split);
    c.generation_strategy = static_cast<pelm::GenerationStrategy>(generation);
    return c;
}

// The feature lists come before the rows, so a model without rows simply ends after them. Whether
// rows follow is not recorded here; the caller must keep with_rows and give the same value to
// read_pelm.
void write_pelm(ByteWriter& w, const pelm::PELM& m, bool with_rows) {
    write_pelm_config(w, m.config);
    w.boolean(m.fitted);
    write_whitener(w, m.whitener);
    write_binner(w, m.binner);
    // The geometry model's tree is written with its own edges, which matches the null feature list
    // read_pelm_pieces passes to read_tree.
    write_tree(w, m.tree, true);
    w.i32_list(m.continuous_features);
    w.i32_list(m.binary_features);
    if (!with_rows) return;
    w.f64_matrix(m.X_z);
    w.f64_matrix(m.X);
    w.i32_list(m.partition_ids);
    w.code_matrix(m.X_binned);
    w.f64_list(m.geometry_target);
}

namespace {

// The fitted flag and the whitener, binner and tree; returns the column
// count the whitener was fitted on.
Eigen::Index read_pelm_pieces(ByteReader& r, pelm::PELM& m, std::uint32_t version) {
    const std::size_t at = r.offset();
    m.fitted = r.boolean("geometry model fitted flag");
    if (!m.fitted) r.fail_at(at, "a stored geometry model must be fitted");
    m.whitener = read_whitener(r);
    if (!m.whitener.fitted) r.fail_at(at, "the geometry model's whitener is not fitted");
    // The whitener comes first in the bytes, so its width becomes the reference for the tree here
    // and for the feature lists and rows read later.
    const Eigen::Index d = m.whitener.means.size();
    if (d < 1) r.fail_at(at, "the geometry model has no columns");
    // The binner's column count cannot be judged yet, as it covers the continuous columns alone;
    // read_feature_lists compares them once those are known.
    m.binner = read_binner(r, version);
    const std::size_t tree_at = r.offset();
    m.tree = read_tree(r, nullptr, version);
    if (m.tree.n_features() != d) {
        r.fail_at(tree_at, "the partition tree has " + num(m.tree.n_features()) + " features, the model " + num(d));
    }
    return d;
}

// The whitened and the raw training rows: at least 2 of d columns, finite.
void read_pelm_rows(ByteReader& r, pelm::PELM& m, Eigen::Index d) {
    const std::size_t data_at = r.offset();
    m.X_z = r.f64_matrix("geometry model X_z");
    m.X = r.f64_matrix("geometry model X");
    // X_z sets the row count and X has to match it. The readers of partition ids, bin codes and
    // geometry target take n from X_z again, so they must run after this one.
    const Eigen::Index n = m.X_z.rows();
    if (n < 2 || m.X_z.cols() != d || m.X.rows() != n || m.X.cols() != d) {
        r.fail_at(data_at, "geometry model matrices X_z " + num(n) + " x " + num(m.X_z.cols()) + " and X " +
                               num(m.X.rows()) + " x " + num(m.X.cols()) + " do not match " + num(d) +
                               " columns and at least 2 rows");
    }
    if (!m.X_z.allFinite() || !m.X.allFinite()) r.fail_at(data_at, "geometry model rows must be finite");
}

// One partition id per row, each a leaf of the tree.
void read_partition_ids(ByteReader& r, pelm::PELM& m) {
    const Eigen::Index n = m.X_z.rows();
    const std::size_t ids_at = r.offset();
    m.partition_ids = r.i32_vector("geometry model partition ids", kNoLimit);
    if (m.partition_ids.size() != n) {
        r.fail_at(ids_at, "geometry model has " + num(m.partition_ids.size()) + " partition ids for " + num(n) +
                              " rows");
    }
    // Needs the tree to be read already. With 4 leaves the valid ids are 0 to 3, the same range
    // check_leaf enforces on the leaves.
    const std::int32_t n_leaves = m.tree.n_leaves();
    for (Eigen::Index i = 0; i < n; ++i) {
        if (m.partition_ids[i] < 0 || m.partition_ids[i] >= n_leaves) {
            r.fail_at(ids_at, "partition id " + num(m.partition_ids[i]) + " of row " + num(i) + " outside 0.." +
                                  num(n_leaves - 1));
        }
    }
}

// Together the two ascending lists name every column 0 .. d - 1 exactly once.
bool lists_split_columns(const std::vector<std::int32_t>& continuous, const std::vector<std::int32_t>& binary,
                         Eigen::Index d) {
    std::vector<std::uint8_t> named(static_cast<std::size_t>(d), 0);
    for (const std::vector<std::int32_t>* list : {&continuous, &binary}) {
        for (std::size_t k = 0; k < list->size(); ++k) {
            const std::int32_t j = (*list)[k];
            // The range test stands first because it guards the lookup in named. Ascending order
            // excludes repeats within a list, and named excludes a column that is in both.
            if (!(j >= 0 && j < d && (k == 0 || (*list)[k - 1] < j) && named[static_cast<std::size_t>(j)] == 0)) {
                return false;
            }
            named[static_cast<std::size_t>(j)] = 1;
        }
    }
    // Finds columns neither list named. For d = 4, the lists 0, 2 and 1, 3 pass, while 0, 2 and 1
    // fail because column 3 is left over.
    return std::all_of(named.begin(), named.end(), [](std::uint8_t v) { return v == 1; });
}

// The continuous and binary feature lists; the binner covers the continuous
// ones.
void read_feature_lists(ByteReader& r, pelm::PELM& m, Eigen::Index d) {
    const std::size_t lists_at = r.offset();
    m.continuous_features = r.i32_list("geometry model continuous features", kNoLimit);
    m.binary_features = r.i32_list("geometry model binary features", kNoLimit);
    if (!lists_split_columns(m.continuous_features, m.binary_features, d)) {
        r.fail_at(lists_at, "the continuous and binary feature lists must split the columns 0.." + num(d - 1) +
                                " between them, each list ascending");
    }
    const Eigen::Index c = static_cast<Eigen::Index>(m.continuous_features.size());
    // A fitted binner must hold one edge list per continuous column. An unfitted one is accepted
    // only when there are no such columns, as in a model whose features are all binary.
    if (m.binner.fitted ? static_cast<Eigen::Index>(m.binner.edges.size()) != c : c > 0) {
        r.fail_at(lists_at, "the geometry model's binner does not cover its " + num(c) + " continuous columns");
    }
}

// The bin codes of the training rows (read at `codes_at`): one column per
// continuous feature.
void check_bin_codes(const ByteReader& r, std::size_t codes_at, const pelm::PELM& m) {
    // Kept apart from the reading because format 1 stores the codes ahead of the feature lists,
    // and the expected column count is not known until those are read.
    const Eigen::Index n = m.X_z.rows();
    const Eigen::Index c = static_cast<Eigen::Index>(m.continuous_features.size());
    if (m.X_binned.rows() != n || m.X_binned.cols() != c) {
        r.fail_at(codes_at, "geometry model bin codes are " + num(m.X_binned.rows()) + " x " +
                                num(m.X_binned.cols()) + ", expected " + num(n) + " x " + num(c));
    }
}

// For formats where the feature lists precede the codes, so the shape can be checked straight
// after the read.
void read_bin_codes(ByteReader& r, pelm::PELM& m) {
    const std::size_t codes_at = r.offset();
    m.X_binned = r.code_matrix("geometry model bin codes");
    check_bin_codes(r, codes_at, m);
}

// A model stored without its training rows: empty rows of its width.
void leave_rows_empty(pelm::PELM& m, Eigen::Index d) {
    // The column counts are kept although there are no rows, so cols() still gives the model's
    // width. The width of X_binned comes from continuous_features, so the feature lists must be
    // read first.
    m.X_z.resize(0, d);
    m.X.resize(0, d);
    m.partition_ids.resize(0);
    m.X_binned.resize(0, static_cast<Eigen::Index>(m.continuous_features.size()));
    m.geometry_target.resize(0);
}

void read_geometry_target(ByteReader& r, pelm::PELM& m) {
    const Eigen::Index n = m.X_z.rows();
    const std::size_t target_at = r.offset();
    m.geometry_target = r.f64_vector("geometry target", kNoLimit);
    // One entry per training row, measured against X_z, so the rows must have been read before.
    if (m.geometry_target.size() != n) {
        r.fail_at(target_at, "geometry target has " + num(m.geometry_target.size()) + " entries for " + num(n) +
                                 " rows");
    }
}

}  // namespace

// The model is built from its config, then filled piece by piece, and is returned only after the
// checks for its layout have passed. with_rows must equal the value given to write_pelm, or the
// bytes after the feature lists would be misread.
std::shared_ptr<pelm::PELM> read_pelm(ByteReader& r, std::uint32_t version, bool with_rows) {
    auto m = std::make_shared<pelm::PELM>(read_pelm_config(r));
    const Eigen::Index d = read_pelm_pieces(r, *m, version);
    // Format 1 stores the rows unconditionally, so with_rows plays no part in this branch.
    if (version == 1) {
        // Rows first, then the bin codes beside the feature lists.
        read_pelm_rows(r, *m, d);
        read_partition_ids(r, *m);
        const std::size_t codes_at = r.offset();
        m->X_binned = r.code_matrix("geometry model bin codes");
        read_feature_lists(r, *m, d);
        // The check waits until here because it needs the continuous feature count; codes_at still
        // points a refusal at the codes themselves.
        check_bin_codes(r, codes_at, *m);
        read_geometry_target(r, *m);
        return m;
    }
    // From format 2 on the feature lists precede the rows, which lets a model without rows stop
    // here with its columns fully described.
    read_feature_lists(r, *m, d);
    if (!with_rows) {
        leave_rows_empty(*m, d);
        return m;
    }
    read_pelm_rows(r, *m, d);
    read_partition_ids(r, *m);
    read_bin_codes(r, *m);
    read_geometry_target(r, *m);
    return m;
}

}  // namespace ostrel::persist
