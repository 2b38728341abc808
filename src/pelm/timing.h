#pragma once
// The process-wide switch that makes the variance-ordered selection print its
// phase timings. Off at load; flipped only by variance_ordered_enable_timing.

namespace pelm {

void variance_ordered_enable_timing(bool enable);
bool variance_ordered_timing_enabled();

}  // namespace pelm
