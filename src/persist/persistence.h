#pragma once
// Saving fitted (or unfitted) estimators to bytes and loading them back. A
// loaded estimator answers every prediction and diagnostic exactly as the
// saved one did (the training-data diagnostics only when saved with them,
// see SaveOptions), and can be fitted again. The bytes are framed, versioned and
// checksummed (docs/model-format.md); loading treats them as untrusted and
// throws std::invalid_argument naming the first fault it finds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "persist/model_container.h"

namespace pelm {
class PELM;
}

namespace ostrel::persist {

struct SaveOptions {
    // Keep the training data: the geometry model's training rows (X_z, X,
    // partition ids, bin codes, geometry target) and the training rows'
    // scores. Without it the bytes hold what prediction, to_z and apply of
    // new rows need, and nothing that grows with the training rows; the
    // loaded estimator refuses the training-data diagnostics (X_z,
    // partition_ids, train_predictions) with a message saying how to keep
    // them.
    bool training_data = false;
};

std::vector<std::uint8_t> save(const OstrelRegressor& estimator, SaveOptions options = {});
std::vector<std::uint8_t> save(const OstrelClassifier& estimator, SaveOptions options = {});
std::vector<std::uint8_t> save(const OstrelMulticlassClassifier& estimator, SaveOptions options = {});

// The estimator kind of a blob, after checking its header and checksum.
EstimatorKind peek_kind(const std::uint8_t* data, std::size_t size);

// Each throws std::invalid_argument when the blob holds another kind.
OstrelRegressor load_regressor(const std::uint8_t* data, std::size_t size);
OstrelClassifier load_classifier(const std::uint8_t* data, std::size_t size);
OstrelMulticlassClassifier load_multiclass(const std::uint8_t* data, std::size_t size);

// The sample generators of a geometry model are not saved: they are derived
// from its whitened rows and partition ids. This prepares them again exactly
// as the model's fit did, for callers that draw synthetic rows from a loaded
// model (prediction, to_z and apply never need them). A model saved without
// its training data has no rows to derive them from: std::runtime_error.
void restore_generators(pelm::PELM& model);

}  // namespace ostrel::persist
