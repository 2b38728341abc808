#pragma once
// The framing of a saved estimator: a fixed 28-byte header (magic, format
// version, estimator kind, payload length, CRC-32 of the payload) followed by
// the payload. docs/model-format.md describes every byte.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::persist {

inline constexpr std::uint8_t kModelMagic[8] = {0x89, 'O', 'S', 'T', 'R', 'E', 'L', 0x1A};
// The newest version this build writes; it reads every version from 1 up to
// it. Version 2 leaves the training rows out unless asked to keep them,
// stores the estimator's bin edges once and the trees' covers. Version 3
// adds missing values: bins for them (an edge list may end in a NaN) and the
// side each split sends them to (a tree node's flag byte). A model without
// them is written as version 2, byte for byte as before.
inline constexpr std::uint32_t kModelFormatVersion = 3;
inline constexpr std::uint32_t kMissingValuesVersion = 3;
// The version of a model without missing values or categorical splits: what
// a writer writes until a field asks for more, and what a codec reads when
// told no version.
inline constexpr std::uint32_t kBaseModelFormatVersion = 2;
inline constexpr std::uint32_t kOldestModelFormatVersion = 1;
inline constexpr std::size_t kModelHeaderSize = 28;

enum class EstimatorKind : std::uint32_t {
    Regressor = 1,
    Classifier = 2,
    MulticlassClassifier = 3,
};

// "regressor", "classifier", "multiclass classifier".
const char* estimator_kind_name(EstimatorKind kind);

// Header (of format `version`) + payload.
std::vector<std::uint8_t> seal_model(EstimatorKind kind, const std::vector<std::uint8_t>& payload,
                                     std::uint32_t version);

// The checked header of a blob: the payload starts at byte kModelHeaderSize.
struct ModelFrame {
    EstimatorKind kind;
    std::uint32_t version;
    const std::uint8_t* payload;
    std::size_t payload_size;
};

// Checks magic, version, kind, length and checksum, in that order; throws
// std::invalid_argument naming the first fault.
ModelFrame open_model(const std::uint8_t* data, std::size_t size);

}  // namespace ostrel::persist
