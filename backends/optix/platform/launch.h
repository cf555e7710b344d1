// One-dimensional kernel launches. A kernel is a functor with
// `VORN_HD void operator()(std::size_t i) const`; the real build runs it on the
// device, the emulated build over the same index range on host threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/physics/hd.h"

namespace vorn::optix::platform {

// Blocks of a one-dimensional launch: 256 threads each.
inline constexpr std::size_t kLaunchBlockThreads = 256;

// A launch of n items needs (n + 255) / 256 blocks, which a device takes as
// a signed 32-bit grid size: refuses a larger launch (std::length_error
// naming `step`) rather than let the count wrap.
inline void check_launch_grid(std::size_t n, const char* step) {
    const std::uint64_t blocks = (static_cast<std::uint64_t>(n) + kLaunchBlockThreads - 1) / kLaunchBlockThreads;
    if (blocks > 2147483647u) {
        throw std::length_error(std::string(step) + ": " + std::to_string(n) +
                                " items need more than 2^31 - 1 blocks of 256 threads");
    }
}

}  // namespace vorn::optix::platform

#if VORN_CUDA_REAL && defined(__CUDACC__)
#include <cuda_runtime.h>

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix::platform {

template <class Kernel>
__global__ void vorn_kernel_1d(std::size_t n, Kernel kernel) {
    const std::size_t i = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) kernel(i);
}

template <class Kernel>
void launch_1d(std::size_t n, const Kernel& kernel, const char* step) {
    if (n == 0) return;
    check_launch_grid(n, step);
    constexpr unsigned kBlock = static_cast<unsigned>(kLaunchBlockThreads);
    vorn_kernel_1d<<<static_cast<unsigned>((n + kBlock - 1) / kBlock), kBlock>>>(n, kernel);
    cudaError_t launched = cudaGetLastError();
    if (launched != cudaSuccess) raise_cuda_error((std::string(step) + " launch").c_str(), cudaGetErrorString(launched));
    cudaError_t done = cudaDeviceSynchronize();
    if (done != cudaSuccess) raise_cuda_error((std::string(step) + " execution").c_str(), cudaGetErrorString(done));
}

}  // namespace vorn::optix::platform

#else

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix::platform {

// Checks the launch against injected failures, as a real launch would report them.
void emulated_before_launch(const char* step);

template <class Kernel>
void launch_1d(std::size_t n, const Kernel& kernel, const char* step) {
    check_launch_grid(n, step);
    emulated_before_launch(step);
    const long long count = static_cast<long long>(n);
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < count; ++i) kernel(static_cast<std::size_t>(i));
}

}  // namespace vorn::optix::platform

#endif
