#pragma once
// A caller's way to stop a fit that is running: the fit asks a poll whether
// to stop at points where it holds no partial parallel work (before every
// round, between the steps of a geometry refit) and, when told to, unwinds
// with FitInterrupted. The poll is asked at most once per interval of wall
// time, so a fit of many short rounds pays one clock read per round.
// The engine knows nothing of what the poll consults (the package's
// bindings check for pending signals of the interpreter).

#include <chrono>
#include <functional>
#include <stdexcept>

namespace ostrel {

// Thrown by FitInterrupt::check when the poll asks to stop. The estimator
// whose fit it ends is left unfitted.
class FitInterrupted : public std::runtime_error {
public:
    FitInterrupted() : std::runtime_error("the fit was interrupted") {}
};

class FitInterrupt {
public:
    // `poll` returns true to stop the fit; it is called on the thread that
    // runs the fit, never from a parallel step.
    using Poll = std::function<bool()>;

    explicit FitInterrupt(Poll poll, std::chrono::steady_clock::duration interval = std::chrono::milliseconds(50));

    // Asks the poll when `interval` has passed since it was last asked (or
    // since construction); throws FitInterrupted when it says stop.
    void check();

private:
    Poll poll_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_;
};

// check() of `interrupt` when there is one.
inline void check_interrupt(FitInterrupt* interrupt) {
    if (interrupt != nullptr) interrupt->check();
}

}  // namespace ostrel
