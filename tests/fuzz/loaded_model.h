#pragma once
// What a fuzz harness does with bytes that claim to be a saved estimator:
// load them, and when they load, use the estimator the way the Python
// package can. Loading refuses a malformed blob with std::invalid_argument;
// a loaded estimator answers every call or refuses it with the documented
// std::runtime_error (not fitted, training data left out). Anything else
// escapes, and the fuzzer reports it, as it reports a crash, a leak or a
// sanitizer finding.

#include <cstddef>
#include <cstdint>

namespace ostrel_fuzz {

// Loads `data` as model bytes and exercises the estimator. Returns true when
// the bytes loaded.
bool load_and_use(const std::uint8_t* data, std::size_t size);

}  // namespace ostrel_fuzz
