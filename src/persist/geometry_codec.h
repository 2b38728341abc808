#pragma once
// Encoding of the geometry engine's fitted pieces inside a model payload:
// whitener, binner, partition tree, geometry-model configuration and the
// geometry model itself. Readers validate every index and size against what
// it indexes, so a decoded piece can be used without further checks.

#include <memory>

#include "pelm/binner.h"
#include "pelm/partition_tree.h"
#include "pelm/pelm.h"
#include "pelm/pelm_config.h"
#include "pelm/whitener.h"
#include "persist/byte_io.h"
#include "persist/model_container.h"

namespace ostrel::persist {

// Longest text field accepted in a payload.
inline constexpr std::size_t kMaxTextLength = 4096;
// Edge lists of one column: n_bins + 1 quantiles at most.
inline constexpr std::size_t kMaxEdgesPerColumn = pelm::kMaxBins + 1;

void write_whitener(ByteWriter& w, const pelm::Whitener& whitener);
pelm::Whitener read_whitener(ByteReader& r);

void write_binner(ByteWriter& w, const pelm::Binner& binner);
pelm::Binner read_binner(ByteReader& r, std::uint32_t version = kBaseModelFormatVersion);

// Edge lists (one per column): each at most kMaxEdgesPerColumn values, no NaN,
// ascending (ties allowed).
// Edge lists of ascending numbers; with `missing_bins` a list may end in the
// missing-bin marker (a NaN) after them.
std::vector<std::vector<double>> read_edge_lists(ByteReader& r, const char* what, bool missing_bins = false);

// A fitted tree, its covers included (a tree without covers writes an empty
// list). Without `with_edges` its edge lists and edge-feature list are left
// out of the record: the tree bins by its owner's edges, and the reader is
// given the owner's feature list (`shared_edge_features`; null reads the
// tree's own from the record). `version` is the format version of the bytes
// read: a tree of version 1 has no covers.
void write_tree(ByteWriter& w, const pelm::PartitionTree& tree, bool with_edges);
pelm::PartitionTree read_tree(ByteReader& r, const std::vector<std::int32_t>* shared_edge_features = nullptr,
                              std::uint32_t version = kBaseModelFormatVersion);

void write_pelm_config(ByteWriter& w, const pelm::PELMConfig& config);
pelm::PELMConfig read_pelm_config(ByteReader& r);

// A fitted geometry model without its sample generators. With its training
// rows (X_z, X, partition ids, bin codes, geometry target) the loaded model
// maps rows (to_z, apply), reduces and refits like the saved one, while its
// expander is unprepared ("Expander not fitted" from expand until generators
// are prepared again, see restore_generators in persistence.h). Without them
// (`with_rows` false) it maps new rows only: its row matrices are empty with
// the model's column count (so to_z and apply check widths as before), and
// everything that reads the training rows has nothing to read. Version 1
// bytes always hold the rows.
void write_pelm(ByteWriter& w, const pelm::PELM& model, bool with_rows = true);
std::shared_ptr<pelm::PELM> read_pelm(ByteReader& r, std::uint32_t version = kBaseModelFormatVersion,
                                      bool with_rows = true);

}  // namespace ostrel::persist
