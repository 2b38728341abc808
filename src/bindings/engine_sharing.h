#pragma once
// What the ostrel extension modules of one process share beyond the one
// engine library they both link: the estimator locks below live in
// pybind11's shared data, so that both modules take the same lock for the
// same estimator (every module is built with the same pybind11).
//
// Engine work runs without the interpreter lock. An estimator's lock keeps a
// fit from overlapping any other use of that estimator: fits hold it
// exclusively, reads share it. Locks are striped by address, so two
// estimators may now and then share one (their fits then take turns). The
// interpreter lock is always released before an estimator lock is waited for,
// so a thread that holds an estimator lock may wait for the interpreter lock:
// only a fit's interruption poll does (core/signal_poll.h), briefly.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <pybind11/pybind11.h>

namespace ostrel_bindings {

struct EstimatorLocks {
    static constexpr std::size_t kStripes = 251;
    std::shared_mutex stripes[kStripes];
};

// The lock of the estimator at `address`. Call with the interpreter lock held.
inline std::shared_mutex& estimator_lock(const void* address) {
    static EstimatorLocks& locks = pybind11::get_or_create_shared_data<EstimatorLocks>("ostrel.estimator_locks");
    const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(address) >> 4;
    return locks.stripes[key % EstimatorLocks::kStripes];
}

// f() without the interpreter lock, holding the estimator's lock exclusively:
// for fits. Call with the interpreter lock held; arguments must already be
// converted to engine types.
template <typename F>
decltype(auto) with_estimator_exclusive(const void* estimator, F&& f) {
    std::shared_mutex& lock = estimator_lock(estimator);
    pybind11::gil_scoped_release no_gil;
    std::unique_lock<std::shared_mutex> held(lock);
    return std::forward<F>(f)();
}

// f() without the interpreter lock, sharing the estimator's lock: for
// predictions and reads. f must return values that own their storage.
template <typename F>
decltype(auto) with_estimator_shared(const void* estimator, F&& f) {
    std::shared_mutex& lock = estimator_lock(estimator);
    pybind11::gil_scoped_release no_gil;
    std::shared_lock<std::shared_mutex> held(lock);
    return std::forward<F>(f)();
}

}  // namespace ostrel_bindings
