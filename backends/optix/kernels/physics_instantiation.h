#pragma once

namespace vorn::optix::kernels {

// Runs every shared formula once on the device over dummy data. Nothing calls
// it: its unit exists so that nvcc compiles each VORN_HD function (and the
// transport steps with a device tracer) for the device.
void instantiate_shared_formulas();

}  // namespace vorn::optix::kernels
