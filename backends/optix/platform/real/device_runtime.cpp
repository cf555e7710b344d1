// Real CUDA runtime behind the seam (built with VORN_CUDA_MODE=real).
#include "backends/optix/platform/device_runtime.h"

#include <cuda_runtime.h>

#include <stdexcept>

namespace vorn::optix::platform {
namespace {

void check(cudaError_t status, const char* step) {
    if (status != cudaSuccess) raise_cuda_error(step, cudaGetErrorString(status));
}

}  // namespace

void raise_cuda_error(const char* step, const char* error_string) {
    throw std::runtime_error(std::string("CUDA: ") + step + " - " + error_string);
}

bool is_emulated() { return false; }

int device_count() {
    int n = 0;
    // No driver or no device both mean "no device here", not a failure.
    if (cudaGetDeviceCount(&n) != cudaSuccess) {
        (void)cudaGetLastError();
        return 0;
    }
    return n;
}

DeviceProperties device_properties(int device) {
    cudaDeviceProp prop{};
    check(cudaGetDeviceProperties(&prop, device), "cudaGetDeviceProperties");
    DeviceProperties p;
    p.name = prop.name;
    p.total_global_memory = prop.totalGlobalMem;
    p.compute_major = prop.major;
    p.compute_minor = prop.minor;
    return p;
}

void* device_alloc(std::size_t bytes, const char* step) {
    void* p = nullptr;
    check(cudaMalloc(&p, bytes), step);
    return p;
}

void device_free(void* pointer) noexcept { (void)cudaFree(pointer); }

void copy_host_to_device(void* device_dst, const void* host_src, std::size_t bytes, const char* step) {
    check(cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice), step);
}

void copy_device_to_host(void* host_dst, const void* device_src, std::size_t bytes, const char* step) {
    check(cudaMemcpy(host_dst, device_src, bytes, cudaMemcpyDeviceToHost), step);
}

void synchronize(const char* step) { check(cudaDeviceSynchronize(), step); }

void inject_failure(const std::string&) {
    throw std::logic_error("failure injection exists only in the emulated CUDA build");
}

std::size_t live_device_bytes() { return 0; }

}  // namespace vorn::optix::platform
