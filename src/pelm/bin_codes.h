#pragma once
// Bin codes: one unsigned byte per cell, one contiguous row per sample, so a
// histogram pass reads each sample's codes in a single run.

#include <cstdint>

#include <Eigen/Core>

namespace pelm {

using BinCodes = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Codes are one byte, so no column may have more than this many bins.
inline constexpr int kMaxBins = 256;

}  // namespace pelm
