// Array checks shared by the plant-process request validators: the messages
// name the array and end in the fixed suffixes of the common input checks.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"
#include "core/processes/plant_requests.h"

namespace vorn::request_checks {

[[noreturn]] inline void fail(const char* message) { throw std::invalid_argument(message); }

// Present (non-null) with exactly n values.
template <class T>
void require_length(const RequestArray<T>& a, std::uint64_t n, const char* name) {
    if (a.data == nullptr || a.size != n) throw std::invalid_argument(std::string(name) + " buffer length mismatch");
}

inline void require_finite(const FloatRequestArray& a, const char* name) { check_finite_buffer(a.data, a.size, name); }

inline void require_length_and_finite(const FloatRequestArray& a, std::uint64_t n, const char* name) {
    require_length(a, n, name);
    require_finite(a, name);
}

inline bool in_unit_interval(float v) { return v >= 0.0f && v <= 1.0f; }

// Scalar domains, each refusing NaN and infinities.
inline bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }
inline bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }
inline bool finite_within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace vorn::request_checks
