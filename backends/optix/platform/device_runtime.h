// The one seam between _engine_cuda and the CUDA runtime. In the real build
// these calls go to the CUDA runtime; in the emulated build (no GPU, no
// driver) device memory is host memory in a range-checked registry.
// Every failure throws std::runtime_error("CUDA: " + step + " - " + error).
#pragma once

#include <cstddef>
#include <string>

namespace vorn::optix::platform {

struct DeviceProperties {
    std::string name;
    std::size_t total_global_memory = 0;
    int compute_major = 0;
    int compute_minor = 0;
};

bool is_emulated();
int device_count();
DeviceProperties device_properties(int device);

void* device_alloc(std::size_t bytes, const char* step);
void device_free(void* pointer) noexcept;
void copy_host_to_device(void* device_dst, const void* host_src, std::size_t bytes, const char* step);
void copy_device_to_host(void* host_dst, const void* device_src, std::size_t bytes, const char* step);
void synchronize(const char* step);

[[noreturn]] void raise_cuda_error(const char* step, const char* error_string);

// Emulated build only: the next runtime call whose step label equals `step`
// (any call when empty) fails as if the device had reported an error.
void inject_failure(const std::string& step);
// Emulated build only: bytes held in the device-memory registry.
std::size_t live_device_bytes();

}  // namespace vorn::optix::platform
