// The one seam between _engine_cuda and the CUDA runtime. In the real build
// these calls go to the CUDA runtime; in the emulated build (no GPU, no
// driver) device memory is host memory in a range-checked registry.
//
// Two layers: status-returning calls shaped like the runtime's own (callers
// that word their own messages, such as the device context, test the status),
// and throwing helpers whose failures read
// "CUDA: " + step + " - " + error string.
#pragma once

#include <cstddef>
#include <string>

namespace vorn::optix::platform {

// CUDA runtime status codes that this module tests or that the emulation
// reports; the values are the runtime's own.
using CudaStatus = int;
inline constexpr CudaStatus kCudaSuccess = 0;
inline constexpr CudaStatus kCudaErrorInvalidValue = 1;
inline constexpr CudaStatus kCudaErrorMemoryAllocation = 2;
inline constexpr CudaStatus kCudaErrorNoDevice = 100;
inline constexpr CudaStatus kCudaErrorInvalidDevice = 101;
inline constexpr CudaStatus kCudaErrorInvalidResourceHandle = 400;
inline constexpr CudaStatus kCudaErrorUnknown = 999;

// A stream handle; null is the default stream.
using CudaStream = void*;

enum class CopyKind { host_to_device, device_to_host, device_to_device };

struct DeviceProperties {
    std::string name;
    std::size_t total_global_memory = 0;
    int compute_major = 0;
    int compute_minor = 0;
};

// --- status-returning calls ----------------------------------------------------
CudaStatus cuda_get_device_count(int* count);
CudaStatus cuda_set_device(int device);
CudaStatus cuda_get_device(int* device);
CudaStatus cuda_get_device_properties(DeviceProperties* out, int device);
CudaStatus cuda_mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes);
CudaStatus cuda_stream_create(CudaStream* out);
CudaStatus cuda_stream_destroy(CudaStream stream);
CudaStatus cuda_stream_synchronize(CudaStream stream);
CudaStatus cuda_device_synchronize();
CudaStatus cuda_malloc(void** out, std::size_t bytes);
CudaStatus cuda_free(void* pointer);
CudaStatus cuda_memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind);
CudaStatus cuda_memcpy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, CudaStream stream);
CudaStatus cuda_memset(void* dst, int value, std::size_t bytes);
CudaStatus cuda_memset_async(void* dst, int value, std::size_t bytes, CudaStream stream);
// The last error of a launch, cleared by reading it.
CudaStatus cuda_get_last_error();
const char* cuda_error_string(CudaStatus status);
const char* cuda_error_name(CudaStatus status);

// --- throwing helpers ----------------------------------------------------------
bool is_emulated();
int device_count();
DeviceProperties device_properties(int device);

void* device_alloc(std::size_t bytes, const char* step);
void device_free(void* pointer) noexcept;
void copy_host_to_device(void* device_dst, const void* host_src, std::size_t bytes, const char* step);
void copy_device_to_host(void* host_dst, const void* device_src, std::size_t bytes, const char* step);
void copy_device_to_device(void* device_dst, const void* device_src, std::size_t bytes, const char* step);
void device_memset(void* device_dst, int value, std::size_t bytes, const char* step);
void synchronize(const char* step);

[[noreturn]] void raise_cuda_error(const char* step, const char* error_string);
// Throws the "CUDA: " error for a failed status.
void check_cuda(CudaStatus status, const char* step);

// Emulated build only: the next platform call named `call` (a runtime,
// driver or OptiX entry name such as "cudaStreamCreate", or the step label
// of a throwing helper; any call when empty) fails once with `status`, or
// with that call's generic failure code when `status` is 0; the first `skip`
// matching calls pass, so a test can fail every step of an operation in turn.
void inject_failure(const std::string& call, int status = 0, int skip = 0);
// Emulated build only: whether the armed failure has not fired yet.
bool injected_failure_pending();
// Emulated build only: bytes held in the device-memory registry.
std::size_t live_device_bytes();

}  // namespace vorn::optix::platform
