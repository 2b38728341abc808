// Fuzz target: any bytes, read as a saved estimator (the engine's model
// bytes, header and checksum included). Most mutations stop at the frame
// checks; model_payload_fuzz.cpp reaches the decoders behind them.

#include <cstddef>
#include <cstdint>

#include "loaded_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ostrel_fuzz::load_and_use(data, size);
    return 0;
}
