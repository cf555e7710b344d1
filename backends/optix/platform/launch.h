// One-dimensional kernel launches. A kernel is a functor with
// `VORN_HD void operator()(std::size_t i) const`; the real build runs it on the
// device, the emulated build over the same index range on host threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Blocks of `block_threads` for n items, in 64 bits: a count near 2^31
// would wrap the 32-bit (n + block - 1) / block.
inline std::uint64_t launch_blocks(std::uint64_t n, unsigned block_threads) {
    return n / block_threads + (n % block_threads != 0 ? 1 : 0);
}

// Refuses (std::length_error naming `kernel`) a launch of n items that
// needs more blocks than a grid's x dimension holds; callers check every
// launch of a call before its first device work.
inline void check_launch_blocks(std::uint64_t n, unsigned block_threads, const char* kernel) {
    if (launch_blocks(n, block_threads) > 2147483647u) {
        throw std::length_error(std::string(kernel) + ": " + std::to_string(n) + " threads need more than 2^31 - 1 blocks of " +
                                std::to_string(block_threads));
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

// Queues a launch of n items in blocks of `block_threads` on the default
// stream; its status is read by finish_launches.
template <class Kernel>
void enqueue_1d(std::size_t n, unsigned block_threads, const Kernel& kernel) {
    if (n == 0) return;
    vorn_kernel_1d<<<static_cast<unsigned>(launch_blocks(n, block_threads)), block_threads>>>(n, kernel);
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

// Whether a launch may run: an injected failure becomes the last error, as a
// refused real launch leaves it, and the kernel does not run.
bool emulated_launch_accepted();

// Runs items(first, end, stop) over [0, n) in blocks on the host's worker
// pool while the calling thread looks for Ctrl-C; items ask stop() between
// them, and a long item (a leaf solve's iterations) learns of it through the
// shared texts' stop hook. One item (a lookup) runs on the calling thread,
// which then looks for Ctrl-C from inside the stop hook. An interrupted
// launch leaves with the KeyboardInterrupt where a device would have
// finished it.
using EmulatedStop = bool (*)(const void* run);
using EmulatedItems = std::function<void(std::size_t first, std::size_t end, EmulatedStop stop, const void* run)>;
void emulated_run_items(std::size_t n, const EmulatedItems& items);

template <class Kernel>
void emulated_kernel_items(std::size_t n, const Kernel& kernel) {
    emulated_run_items(n, [&kernel](std::size_t first, std::size_t end, EmulatedStop stop, const void* run) {
        for (std::size_t i = first; i < end && !stop(run); ++i) kernel(i);
    });
}

template <class Kernel>
void enqueue_1d(std::size_t n, unsigned, const Kernel& kernel) {
    if (!emulated_launch_accepted()) return;
    emulated_kernel_items(n, kernel);
}

template <class Kernel>
void launch_1d(std::size_t n, const Kernel& kernel, const char* step) {
    check_launch_grid(n, step);
    emulated_before_launch(step);
    emulated_kernel_items(n, kernel);
}

}  // namespace vorn::optix::platform

#endif

namespace vorn::optix::platform {

// Ends the launches queued by enqueue_1d: reads the launch status, then
// waits for the device; a failure reads `launch_label` or `execution_label`,
// ": " and the runtime's error string.
inline void finish_launches(const char* launch_label, const char* execution_label) {
    if (CudaStatus s = cuda_get_last_error()) {
        throw std::runtime_error(std::string(launch_label) + ": " + cuda_error_string(s));
    }
    if (CudaStatus s = cuda_device_synchronize()) {
        throw std::runtime_error(std::string(execution_label) + ": " + cuda_error_string(s));
    }
}

}  // namespace vorn::optix::platform
