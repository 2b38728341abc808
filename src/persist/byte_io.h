#pragma once
// Little-endian fixed-width encoding of scalars, lists and matrices for the
// model format. The writer appends to a growing buffer; the reader walks an
// untrusted buffer, checks every length against the bytes left before it
// allocates, and reports faults as std::invalid_argument naming the byte
// offset in the whole model blob.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "pelm/bin_codes.h"

namespace ostrel::persist {

class ByteWriter {
public:
    void u8(std::uint8_t v) { buf_.push_back(v); }
    void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void f32(float v);
    void f64(double v);
    void bytes(const std::uint8_t* data, std::size_t n);

    // u32 byte count, then the bytes.
    void string(const std::string& s);
    // u32 element count, then the elements.
    void f64_list(const double* data, std::size_t n);
    void f64_list(const std::vector<double>& v) { f64_list(v.data(), v.size()); }
    void f64_list(const Eigen::VectorXd& v) { f64_list(v.data(), static_cast<std::size_t>(v.size())); }
    void i32_list(const std::int32_t* data, std::size_t n);
    void i32_list(const std::vector<std::int32_t>& v) { i32_list(v.data(), v.size()); }
    void i32_list(const Eigen::VectorXi& v) { i32_list(v.data(), static_cast<std::size_t>(v.size())); }
    void bool_list(const std::vector<bool>& v);
    // u32 list count, then one f64 list per entry.
    void f64_lists(const std::vector<std::vector<double>>& v);
    // u32 rows, u32 columns, then the cells column by column.
    void f64_matrix(const Eigen::MatrixXd& m);
    // u32 rows, u32 columns, then the codes row by row.
    void code_matrix(const pelm::BinCodes& m);

    std::size_t size() const { return buf_.size(); }
    std::vector<std::uint8_t>& buffer() { return buf_; }

    // The oldest format version that can hold what was written: a writer of
    // a field that an older version lacks raises it.
    void require_version(std::uint32_t version) { version_ = version > version_ ? version : version_; }
    std::uint32_t version() const { return version_; }
    std::vector<std::uint8_t> take() { return std::move(buf_); }

private:
    std::vector<std::uint8_t> buf_;
    std::uint32_t version_ = 2;  // kBaseModelFormatVersion
};

class ByteReader {
public:
    // `origin` is the offset of data[0] in the whole blob, used in messages.
    ByteReader(const std::uint8_t* data, std::size_t size, std::size_t origin = 0)
        : data_(data), size_(size), origin_(origin) {}

    std::uint8_t u8(const char* what);
    bool boolean(const char* what);  // only 0 or 1
    std::uint32_t u32(const char* what);
    std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
    std::uint64_t u64(const char* what);
    float f32(const char* what);
    double f64(const char* what);

    // Lists and matrices hold at most `max_count` entries (cells), and never
    // more than the bytes left can encode.
    std::string string(const char* what, std::size_t max_length);
    std::vector<double> f64_list(const char* what, std::size_t max_count);
    Eigen::VectorXd f64_vector(const char* what, std::size_t max_count);
    std::vector<std::int32_t> i32_list(const char* what, std::size_t max_count);
    Eigen::VectorXi i32_vector(const char* what, std::size_t max_count);
    std::vector<bool> bool_list(const char* what, std::size_t max_count);
    std::vector<std::vector<double>> f64_lists(const char* what, std::size_t max_lists,
                                               std::size_t max_per_list);
    Eigen::MatrixXd f64_matrix(const char* what);
    pelm::BinCodes code_matrix(const char* what);

    // A count of entries that each take at least `min_entry_bytes` bytes:
    // rejected when above max_count or when the bytes left cannot hold it.
    std::size_t count(const char* what, std::size_t min_entry_bytes, std::size_t max_count);

    std::size_t remaining() const { return size_ - pos_; }
    // Offset of the next byte in the whole blob.
    std::size_t offset() const { return origin_ + pos_; }

    // "invalid model data at byte N: <what>" at the current offset (or at the
    // given one).
    [[noreturn]] void fail(const std::string& what) const;
    [[noreturn]] void fail_at(std::size_t offset, const std::string& what) const;

private:
    const std::uint8_t* take(std::size_t n, const char* what);
    void matrix_shape(const char* what, std::size_t cell_bytes, std::uint32_t& rows, std::uint32_t& cols);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t origin_;
    std::size_t pos_ = 0;
};

// Throws "model data truncated at byte N: <what> needs K bytes, M left".
[[noreturn]] void throw_truncated(std::size_t offset, const char* what, std::size_t needed,
                                  std::size_t left);

}  // namespace ostrel::persist
