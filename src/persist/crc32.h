#pragma once
// CRC-32 of the model payload: the reflected polynomial 0xEDB88320, initial
// value 0xFFFFFFFF, final XOR 0xFFFFFFFF (the common "CRC-32" that zlib's
// crc32 computes), so other readers can verify a blob with stock tools.

#include <cstddef>
#include <cstdint>

namespace ostrel::persist {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace ostrel::persist
