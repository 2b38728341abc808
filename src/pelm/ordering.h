#pragma once
// Total orders over point numbers keyed by double values. Selections sort and
// partially sort point numbers by scores, keys or distances; these orders make
// that well defined even with NaN values (always placed last) and with equal
// values (the lower point number first), so every result is reproducible and a
// NaN can never break the sorting algorithms' ordering contract.

#include <cmath>
#include <cstdint>

namespace pelm {

// a before b in ascending order, NaN after every number.
inline bool ascending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// a before b in descending order, NaN after every number.
inline bool descending_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Point numbers by increasing value, equal values by increasing point number.
template <typename Values>
struct AscendingByValue {
    const Values& values;
    bool operator()(std::int32_t a, std::int32_t b) const {
        if (ascending_nan_last(values[a], values[b])) return true;
        if (ascending_nan_last(values[b], values[a])) return false;
        return a < b;
    }
};

// Point numbers by decreasing value, equal values by increasing point number.
template <typename Values>
struct DescendingByValue {
    const Values& values;
    bool operator()(std::int32_t a, std::int32_t b) const {
        if (descending_nan_last(values[a], values[b])) return true;
        if (descending_nan_last(values[b], values[a])) return false;
        return a < b;
    }
};

// Point numbers by decreasing value alone (NaN last). Equal values are left to
// the algorithm: with std::partial_sort this is the heap selection where a later
// point displaces the heap's top only when strictly larger, and equal values
// come out in the order the final heap sort leaves them.
template <typename Values>
struct DescendingByValueOnly {
    const Values& values;
    bool operator()(std::int32_t a, std::int32_t b) const {
        return descending_nan_last(values[a], values[b]);
    }
};

template <typename Values>
DescendingByValueOnly<Values> descending_by_value_only(const Values& values) {
    return {values};
}

template <typename Values>
AscendingByValue<Values> ascending_by(const Values& values) {
    return {values};
}

template <typename Values>
DescendingByValue<Values> descending_by(const Values& values) {
    return {values};
}

}  // namespace pelm
