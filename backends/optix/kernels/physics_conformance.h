#pragma once

#include <cstddef>

#include "core/physics/conformance.h"

namespace vorn::optix::kernels {

// Evaluates `count` conformance rows on the device (host arrays in and out).
void evaluate_conformance_rows(const physics::ConformanceInput* rows, std::size_t count,
                               physics::ConformanceOutput* results);

// The same for the rows of the Turbid and plant-process formulas.
void evaluate_process_conformance_rows(const physics::ProcessConformanceInput* rows, std::size_t count,
                                       physics::ProcessConformanceOutput* results);

}  // namespace vorn::optix::kernels
