#pragma once
// Encoding of an estimator's own state inside a model payload: the
// configuration record, the fitted flag and diagnostics, the binning, the weak
// learners and the geometry state. Shared by every estimator kind.

#include <vector>

#include "ostrel/config.h"
#include "ostrel/fitted_model.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/ostrel_base.h"
#include "persist/byte_io.h"
#include "persist/model_container.h"

namespace ostrel::persist {

void write_config(ByteWriter& w, const OstrelConfig& config);
OstrelConfig read_config(ByteReader& r);

// The fitted model of an estimator (everything after its configuration).
// The estimator's X_z and partition ids are written as references to the
// geometry model's when they equal them, as after every fit; a file that
// stores them apart is read back as it is.
//
// The training data (the geometry model's rows, the estimator's copies of
// them and the training rows' scores) is written only with `training_data`,
// and always when there is no geometry model (nothing then grows with the
// rows). Returns whether it was written; a model read without it keeps its
// geometry model for new rows only (FittedModel::training_rows_left_out).
bool write_base_state(ByteWriter& w, const OstrelBase& e, bool training_data);
// Restores `e` (constructed with the configuration read before) to the
// fitted model read from bytes of format `version`; `e` is unchanged when the
// bytes are refused. Returns whether the training data was stored.
bool read_base_state(ByteReader& r, OstrelBase& e, std::uint32_t version);

// A list of learners. A learner's feature list and its tree's edges are
// written as references when they equal the estimator's feature_indices and
// bin_edges, or (edges) when the tree holds none of its own and bins by the
// estimator's, as every learner a fit builds does. A learner read with a
// reference to the edges holds no copy of them.
void write_learners(ByteWriter& w, const std::vector<WeakLearner>& learners, const FittedModel& owner);
// `owner` supplies feature_indices and bin_edges (already read). Every tree
// must have owner's feature count.
std::vector<WeakLearner> read_learners(ByteReader& r, const FittedModel& owner,
                                       std::uint32_t version = kBaseModelFormatVersion);

// The multiclass estimator's own members, after its base state: class count,
// class weights, initial logits, one learner list per class and, with the
// training data, the training rows' scores.
void write_multiclass_state(ByteWriter& w, const OstrelMulticlassClassifier& e, bool training_data);
void read_multiclass_state(ByteReader& r, OstrelMulticlassClassifier& e, std::uint32_t version, bool training_data);

}  // namespace ostrel::persist
