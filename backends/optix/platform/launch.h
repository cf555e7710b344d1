// One-dimensional kernel launches. A kernel is a functor with
// `VORN_HD void operator()(std::size_t i) const`; the real build runs it on the
// device, the emulated build over the same index range on host threads.
#pragma once

#include <cstddef>

#include "core/physics/hd.h"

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
    constexpr unsigned kBlock = 256;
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
    emulated_before_launch(step);
    const long long count = static_cast<long long>(n);
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < count; ++i) kernel(static_cast<std::size_t>(i));
}

}  // namespace vorn::optix::platform

#endif
