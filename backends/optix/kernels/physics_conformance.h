#pragma once

#include <cstddef>

#include "core/physics/conformance.h"

namespace vorn::optix::kernels {

// Evaluates `count` conformance rows on the device (host arrays in and out).
void evaluate_conformance_rows(const physics::ConformanceInput* rows, std::size_t count,
                               physics::ConformanceOutput* results);

}  // namespace vorn::optix::kernels
