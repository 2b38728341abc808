/*
 * Puts a payload behind the fixed header and takes such a blob apart again. seal_model writes the
 * header fields in the order open_model reads them back, so a change on one side needs the same
 * change on the other. open_model runs the checksum over the payload only once its length is
 * settled. The frame it returns points into the caller's bytes, which must outlive it.
 */
#include "persist/model_container.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "persist/byte_io.h"
#include "persist/crc32.h"

namespace ostrel::persist {

namespace {

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

const char* estimator_kind_name(EstimatorKind kind) {
    switch (kind) {
        case EstimatorKind::Regressor: return "regressor";
        case EstimatorKind::Classifier: return "classifier";
        case EstimatorKind::MulticlassClassifier: return "multiclass classifier";
    }
    return "unknown estimator";
}

std::vector<std::uint8_t> seal_model(EstimatorKind kind, const std::vector<std::uint8_t>& payload,
                                     std::uint32_t version) {
    ByteWriter w;
    w.buffer().reserve(kModelHeaderSize + payload.size());
    // 8 magic bytes and fields of 4, 4, 8 and 4 bytes add up to the 28 of kModelHeaderSize, where
    // open_model expects the payload to start.
    w.bytes(kModelMagic, sizeof kModelMagic);
    w.u32(version);
    w.u32(static_cast<std::uint32_t>(kind));
    w.u64(payload.size());
    w.u32(crc32(payload.data(), payload.size()));
    w.bytes(payload.data(), payload.size());
    return w.take();
}

ModelFrame open_model(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) throw_truncated(0, "model header", kModelHeaderSize, 0);
    // Only the bytes present are compared: a blob of just the first 3 magic bytes goes on to the
    // truncation error below, while 3 other bytes are refused as no model.
    if (std::memcmp(data, kModelMagic, std::min(size, sizeof kModelMagic)) != 0) {
        throw std::invalid_argument("not an ostrel model: the data does not start with the model magic bytes");
    }
    if (size < kModelHeaderSize) throw_truncated(size, "model header", kModelHeaderSize, size);

    ByteReader r(data + sizeof kModelMagic, kModelHeaderSize - sizeof kModelMagic, sizeof kModelMagic);
    const std::uint32_t version = r.u32("format version");
    if (version < kOldestModelFormatVersion || version > kModelFormatVersion) {
        throw std::invalid_argument("unsupported model format version " + std::to_string(version) +
                                    " (this build reads versions " + std::to_string(kOldestModelFormatVersion) +
                                    " to " + std::to_string(kModelFormatVersion) + ")");
    }
    const std::uint32_t kind = r.u32("estimator kind");
    // Checked before the cast at the end, so a frame's kind is one of the named enumerators; a
    // fourth kind has to raise this bound.
    if (kind < 1 || kind > 3) throw std::invalid_argument("unknown estimator kind " + std::to_string(kind));
    const std::uint64_t payload_size = r.u64("payload length");
    const std::uint32_t stored_crc = r.u32("checksum");

    // Cannot wrap, since shorter blobs were refused above. Comparing the announced length with
    // this remainder also avoids adding the header size to a 64-bit number from the blob, which
    // could overflow.
    const std::size_t available = size - kModelHeaderSize;
    if (payload_size > available) {
        throw std::invalid_argument("model data truncated at byte " + std::to_string(size) + ": the header announces " +
                                    std::to_string(payload_size) + " payload bytes, " +
                                    std::to_string(available) + " present");
    }
    if (payload_size < available) {
        throw std::invalid_argument("model data has " + std::to_string(available - payload_size) +
                                    " trailing bytes after the payload of " + std::to_string(payload_size) +
                                    " bytes");
    }
    const std::uint8_t* payload = data + kModelHeaderSize;
    const std::uint32_t crc = crc32(payload, available);
    if (crc != stored_crc) {
        throw std::invalid_argument("checksum mismatch: the header stores " + hex32(stored_crc) +
                                    ", the payload gives " + hex32(crc));
    }
    return ModelFrame{static_cast<EstimatorKind>(kind), version, payload, available};
}

}  // namespace ostrel::persist
