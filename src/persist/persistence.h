#pragma once
// Saving fitted (or unfitted) estimators to bytes and loading them back. A
// loaded estimator answers every prediction and diagnostic exactly as the
// saved one did, and can be fitted again. The bytes are framed, versioned and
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

std::vector<std::uint8_t> save(const OstrelRegressor& estimator);
std::vector<std::uint8_t> save(const OstrelClassifier& estimator);
std::vector<std::uint8_t> save(const OstrelMulticlassClassifier& estimator);

// The estimator kind of a blob, after checking its header and checksum.
EstimatorKind peek_kind(const std::uint8_t* data, std::size_t size);

// Each throws std::invalid_argument when the blob holds another kind.
OstrelRegressor load_regressor(const std::uint8_t* data, std::size_t size);
OstrelClassifier load_classifier(const std::uint8_t* data, std::size_t size);
OstrelMulticlassClassifier load_multiclass(const std::uint8_t* data, std::size_t size);

// The sample generators of a geometry model are not saved: they are derived
// from its whitened rows and partition ids. This prepares them again exactly
// as the model's fit did, for callers that draw synthetic rows from a loaded
// model (prediction, to_z and apply never need them).
void restore_generators(pelm::PELM& model);

}  // namespace ostrel::persist
