#pragma once
// Bin codes: one unsigned byte per cell, one contiguous row per sample, so a
// histogram pass reads each sample's codes in a single run.

#include <cstdint>

#include <Eigen/Core>

namespace pelm {

using BinCodes = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The same codes a column after another: a node's partition reads one byte of
// its split column per row (a column of a million rows is a megabyte, which
// stays in cache while the rows of a level are moved).
using ColumnCodes = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

// `codes` a column after another, copied by blocks of rows on the engine's
// threads.
ColumnCodes column_codes(const BinCodes& codes);

// Codes are one byte, so no column may have more than this many bins.
inline constexpr int kMaxBins = 256;

}  // namespace pelm
