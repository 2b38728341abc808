/*
 * Writes and reads model data as a flat run of little-endian bytes, whatever the byte order of the
 * machine. The writer appends to buf_; the reader moves pos_ forward through data_, with take as
 * the bounds check that its reads pass through. Variable-size values carry their count or shape in
 * front, but no type tags are stored, so fields must be read in exactly the order and types they
 * were written. Malformed or short input ends in std::invalid_argument.
 */
#include "persist/byte_io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ostrel::persist {

namespace {

std::uint32_t load_u32(const std::uint8_t* p) {
    // Bytes 04 03 02 01 load as 0x01020304. Each byte is widened to unsigned before its shift,
    // since shifting a promoted int by 24 could reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

double bits_to_f64(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Eigen vectors and matrix sides are held to the int32 range, although a stored u32 count can be
// twice as large.
constexpr std::size_t kMaxDim = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

void throw_truncated(std::size_t offset, const char* what, std::size_t needed, std::size_t left) {
    throw std::invalid_argument("model data truncated at byte " + std::to_string(offset) + ": " + what +
                                " needs " + std::to_string(needed) + " bytes, " + std::to_string(left) +
                                " left");
}

// ---------------------------------------------------------------- writer

void ByteWriter::u32(std::uint32_t v) {
    // Lowest byte first, the order load_u32 expects: 0x01020304 is appended as 04 03 02 01.
    for (int k = 0; k < 4; ++k) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void ByteWriter::u64(std::uint64_t v) {
    for (int k = 0; k < 8; ++k) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void ByteWriter::f32(float v) {
    std::uint32_t bits;
    // Copies the bit pattern instead of converting the number, so negative zero, infinities and
    // NaN patterns are stored as they are.
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}

void ByteWriter::f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void ByteWriter::bytes(const std::uint8_t* data, std::size_t n) { buf_.insert(buf_.end(), data, data + n); }

void ByteWriter::string(const std::string& s) {
    // The length goes first and no terminator follows, so text with embedded zero bytes survives
    // the round trip.
    u32(static_cast<std::uint32_t>(s.size()));
    bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void ByteWriter::f64_list(const double* data, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    // Makes room for the whole payload at once; two doubles take 4 + 16 = 20 bytes with their
    // count.
    buf_.reserve(buf_.size() + 8 * n);
    for (std::size_t i = 0; i < n; ++i) f64(data[i]);
}

void ByteWriter::i32_list(const std::int32_t* data, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    buf_.reserve(buf_.size() + 4 * n);
    for (std::size_t i = 0; i < n; ++i) i32(data[i]);
}

void ByteWriter::bool_list(const std::vector<bool>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    for (const bool b : v) boolean(b);
}

void ByteWriter::f64_lists(const std::vector<std::vector<double>>& v) {
    // The outer count is followed by complete lists, each with its own count, so inner lists may
    // differ in length or be empty.
    u32(static_cast<std::uint32_t>(v.size()));
    for (const std::vector<double>& list : v) f64_list(list);
}

void ByteWriter::f64_matrix(const Eigen::MatrixXd& m) {
    // Rows come before columns, as matrix_shape reads them. A 2 x 3 matrix takes 8 bytes of shape
    // and 48 of cells.
    u32(static_cast<std::uint32_t>(m.rows()));
    u32(static_cast<std::uint32_t>(m.cols()));
    const std::size_t cells = static_cast<std::size_t>(m.size());
    buf_.reserve(buf_.size() + 8 * cells);
    const double* p = m.data();  // column-major
    for (std::size_t i = 0; i < cells; ++i) f64(p[i]);
}

void ByteWriter::code_matrix(const pelm::BinCodes& m) {
    u32(static_cast<std::uint32_t>(m.rows()));
    u32(static_cast<std::uint32_t>(m.cols()));
    bytes(m.data(), static_cast<std::size_t>(m.size()));  // row-major
}

// ---------------------------------------------------------------- reader

void ByteReader::fail(const std::string& what) const { fail_at(offset(), what); }

void ByteReader::fail_at(std::size_t at, const std::string& what) const {
    throw std::invalid_argument("invalid model data at byte " + std::to_string(at) + ": " + what);
}

const std::uint8_t* ByteReader::take(std::size_t n, const char* what) {
    // The check comes before pos_ moves, so a failed take consumes nothing. The reported offset is
    // the end of the data, where the bytes ran out, not the start of the field.
    if (n > remaining()) throw_truncated(origin_ + size_, what, n, remaining());
    // Points into the reader's input without copying, so it is valid only as long as that memory
    // is; the callers here decode or copy from it at once.
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

std::uint8_t ByteReader::u8(const char* what) { return *take(1, what); }

bool ByteReader::boolean(const char* what) {
    // Taken before the read, because u8 advances the position and the error should name the
    // offending byte.
    const std::size_t at = offset();
    const std::uint8_t v = u8(what);
    if (v > 1) fail_at(at, std::string(what) + " must be 0 or 1, got " + std::to_string(v));
    return v == 1;
}

std::uint32_t ByteReader::u32(const char* what) { return load_u32(take(4, what)); }

std::uint64_t ByteReader::u64(const char* what) { return load_u64(take(8, what)); }

float ByteReader::f32(const char* what) {
    const std::uint32_t bits = u32(what);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double ByteReader::f64(const char* what) { return bits_to_f64(u64(what)); }

// Reads a count and refuses it before the caller allocates for it, so a corrupt number cannot
// trigger a huge allocation. min_entry_bytes is the least space one entry can occupy; 0 turns off
// the comparison with the remaining data.
std::size_t ByteReader::count(const char* what, std::size_t min_entry_bytes, std::size_t max_count) {
    const std::size_t at = offset();
    const std::size_t n = u32(what);
    if (n > max_count) {
        fail_at(at, std::string(what) + " count " + std::to_string(n) + " exceeds the limit " +
                        std::to_string(max_count));
    }
    // Dividing avoids a product that could wrap. With 20 bytes left and 8-byte entries, 20 / 8
    // allows 2, so a count of 3 is reported as needing 24 bytes.
    if (min_entry_bytes > 0 && n > remaining() / min_entry_bytes) {
        throw_truncated(origin_ + size_, what, n * min_entry_bytes, remaining());
    }
    return n;
}

std::string ByteReader::string(const char* what, std::size_t max_length) {
    const std::size_t n = count(what, 1, max_length);
    const std::uint8_t* p = take(n, what);
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<double> ByteReader::f64_list(const char* what, std::size_t max_count) {
    const std::size_t n = count(what, 8, max_count);
    // count has already confirmed that 8 * n bytes remain, so one take covers the list and the
    // loop needs no further checks.
    const std::uint8_t* p = take(8 * n, what);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = bits_to_f64(load_u64(p + 8 * i));
    return out;
}

Eigen::VectorXd ByteReader::f64_vector(const char* what, std::size_t max_count) {
    // The caller's limit is lowered to kMaxDim where it is larger, which keeps the length within
    // int32.
    const std::size_t n = count(what, 8, std::min(max_count, kMaxDim));
    const std::uint8_t* p = take(8 * n, what);
    Eigen::VectorXd out(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) out[static_cast<Eigen::Index>(i)] = bits_to_f64(load_u64(p + 8 * i));
    return out;
}

std::vector<std::int32_t> ByteReader::i32_list(const char* what, std::size_t max_count) {
    const std::size_t n = count(what, 4, max_count);
    const std::uint8_t* p = take(4 * n, what);
    std::vector<std::int32_t> out(n);
    // The writer's signed values come back through their 32-bit pattern: FF FF FF FF is read as
    // -1.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(load_u32(p + 4 * i));
    return out;
}

Eigen::VectorXi ByteReader::i32_vector(const char* what, std::size_t max_count) {
    const std::size_t n = count(what, 4, std::min(max_count, kMaxDim));
    const std::uint8_t* p = take(4 * n, what);
    Eigen::VectorXi out(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        out[static_cast<Eigen::Index>(i)] = static_cast<std::int32_t>(load_u32(p + 4 * i));
    }
    return out;
}

std::vector<bool> ByteReader::bool_list(const char* what, std::size_t max_count) {
    const std::size_t n = count(what, 1, max_count);
    std::vector<bool> out(n);
    // Goes through boolean for each entry, so a byte other than 0 or 1 is rejected with its own
    // offset.
    for (std::size_t i = 0; i < n; ++i) out[i] = boolean(what);
    return out;
}

std::vector<std::vector<double>> ByteReader::f64_lists(const char* what, std::size_t max_lists,
                                                       std::size_t max_per_list) {
    // Every list takes at least its 4-byte count.
    const std::size_t n = count(what, 4, max_lists);
    std::vector<std::vector<double>> out(n);
    // max_per_list limits each inner list separately; there is no limit here on their total beyond
    // the data that remains.
    for (std::size_t i = 0; i < n; ++i) out[i] = f64_list(what, max_per_list);
    return out;
}

void ByteReader::matrix_shape(const char* what, std::size_t cell_bytes, std::uint32_t& rows,
                              std::uint32_t& cols) {
    // An oversized shape is reported at its first byte, ahead of both numbers.
    const std::size_t at = offset();
    rows = u32(what);
    cols = u32(what);
    if (rows > kMaxDim || cols > kMaxDim) {
        fail_at(at, std::string(what) + " shape " + std::to_string(rows) + " x " + std::to_string(cols) +
                        " exceeds the limit " + std::to_string(kMaxDim));
    }
    // rows and cols are below 2^31, so their product fits in 64 bits.
    const std::uint64_t cells = static_cast<std::uint64_t>(rows) * cols;
    // A 3 x 4 matrix of doubles needs 96 bytes; with 90 left, 90 / 8 gives 11, fewer than 12
    // cells, and the read fails before anything is allocated. A shape with a zero side has no
    // cells and passes.
    if (cells > remaining() / cell_bytes) {
        throw_truncated(origin_ + size_, what, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   cells * cell_bytes, std::numeric_limits<std::size_t>::max())),
                        remaining());
    }
}

Eigen::MatrixXd ByteReader::f64_matrix(const char* what) {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    matrix_shape(what, 8, rows, cols);
    const std::size_t cells = static_cast<std::size_t>(rows) * cols;
    const std::uint8_t* p = take(8 * cells, what);
    Eigen::MatrixXd out(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    double* dst = out.data();
    // Cells are stored column by column, which is also the layout of MatrixXd, so a flat copy puts
    // each one in place.
    for (std::size_t i = 0; i < cells; ++i) dst[i] = bits_to_f64(load_u64(p + 8 * i));
    return out;
}

pelm::BinCodes ByteReader::code_matrix(const char* what) {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    matrix_shape(what, 1, rows, cols);
    const std::size_t cells = static_cast<std::size_t>(rows) * cols;
    const std::uint8_t* p = take(cells, what);
    pelm::BinCodes out(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    // An empty matrix may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (cells > 0) std::memcpy(out.data(), p, cells);
    return out;
}

}  // namespace ostrel::persist
