#include "ostrel/fit_interrupt.h"

#include <utility>

namespace ostrel {

FitInterrupt::FitInterrupt(Poll poll, std::chrono::steady_clock::duration interval)
    : poll_(std::move(poll)), interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}

void FitInterrupt::check() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    // The next poll counts from the end of this one, however long it took.
    const bool stop = poll_ && poll_();
    next_ = std::chrono::steady_clock::now() + interval_;
    if (stop) throw FitInterrupted();
}

}  // namespace ostrel
