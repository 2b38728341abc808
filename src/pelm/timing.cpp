#include "pelm/timing.h"

#include <atomic>

namespace pelm {

namespace {
// Atomic with relaxed ordering: worker threads read it while the caller may
// set it, and a plain bool would be a data race.
std::atomic<bool> g_timing_enabled{false};
}  // namespace

void variance_ordered_enable_timing(bool enable) {
    g_timing_enabled.store(enable, std::memory_order_relaxed);
}

bool variance_ordered_timing_enabled() { return g_timing_enabled.load(std::memory_order_relaxed); }

}  // namespace pelm
