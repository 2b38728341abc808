// Fuzz target: the decoders behind the frame. The input's first byte picks
// the estimator kind and the format version, the rest is the payload; the
// harness frames it with a valid header and checksum, so that every mutation
// reaches the codecs of the fitted pieces instead of the checksum test.
//
// Seeds: a valid blob of kind k and version v becomes the byte
// (k - 1) + 3 * (v - 1) followed by its payload (tests/fuzz/seeds/).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "loaded_model.h"
#include "persist/model_container.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using ostrel::persist::EstimatorKind;
    const auto kind = static_cast<EstimatorKind>(1 + data[0] % 3);
    const std::uint32_t versions = ostrel::persist::kModelFormatVersion - ostrel::persist::kOldestModelFormatVersion + 1;
    const std::uint32_t version = ostrel::persist::kOldestModelFormatVersion + (data[0] / 3) % versions;
    const std::vector<std::uint8_t> payload(data + 1, data + size);
    const std::vector<std::uint8_t> blob = ostrel::persist::seal_model(kind, payload, version);
    ostrel_fuzz::load_and_use(blob.data(), blob.size());
    return 0;
}
