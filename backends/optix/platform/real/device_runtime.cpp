// Real CUDA runtime behind the seam (built with VORN_CUDA_MODE=real). The
// runtime reaches the driver itself at run time, so the module imports on a
// machine without one and reports "no device" there.
#include "backends/optix/platform/device_runtime.h"

#include <cuda_runtime.h>

#include <stdexcept>

namespace vorn::optix::platform {
namespace {

// The default case serves device_to_device and also takes any value outside the enum.
cudaMemcpyKind to_cuda(CopyKind kind) {
    switch (kind) {
        case CopyKind::host_to_device: return cudaMemcpyHostToDevice;
        case CopyKind::device_to_host: return cudaMemcpyDeviceToHost;
        default: return cudaMemcpyDeviceToDevice;
    }
}

// Only the pointer type changes; a null handle stays null, which CUDA takes as the default stream.
cudaStream_t to_cuda(CudaStream stream) { return static_cast<cudaStream_t>(stream); }

}  // namespace

CudaStatus cuda_get_device_count(int* count) { return cudaGetDeviceCount(count); }
// CUDA keeps the current device per host thread, so each thread that allocates or launches has to
// select its own.
CudaStatus cuda_set_device(int device) { return cudaSetDevice(device); }
CudaStatus cuda_get_device(int* device) { return cudaGetDevice(device); }

// Writes to `out` only after the query succeeded; on failure the caller's record keeps its old
// values.
CudaStatus cuda_get_device_properties(DeviceProperties* out, int device) {
    cudaDeviceProp prop{};
    const cudaError_t status = cudaGetDeviceProperties(&prop, device);
    if (status != cudaSuccess) return status;
    out->name = prop.name;
    out->total_global_memory = prop.totalGlobalMem;
    out->compute_major = prop.major;
    out->compute_minor = prop.minor;
    return cudaSuccess;
}

CudaStatus cuda_mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) {
    return cudaMemGetInfo(free_bytes, total_bytes);
}

CudaStatus cuda_stream_create(CudaStream* out) {
    // Starts as null because the handle is handed to the caller even when creation fails, and must
    // not be indeterminate then.
    cudaStream_t stream = nullptr;
    const cudaError_t status = cudaStreamCreate(&stream);
    *out = stream;
    return status;
}

CudaStatus cuda_stream_destroy(CudaStream stream) { return cudaStreamDestroy(to_cuda(stream)); }
CudaStatus cuda_stream_synchronize(CudaStream stream) { return cudaStreamSynchronize(to_cuda(stream)); }
CudaStatus cuda_device_synchronize() { return cudaDeviceSynchronize(); }
CudaStatus cuda_malloc(void** out, std::size_t bytes) { return cudaMalloc(out, bytes); }
CudaStatus cuda_free(void* pointer) { return cudaFree(pointer); }

CudaStatus cuda_memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
    return cudaMemcpy(dst, src, bytes, to_cuda(kind));
}

// Returning does not mean the bytes have moved: both buffers must stay valid until the stream has
// been synchronized.
CudaStatus cuda_memcpy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, CudaStream stream) {
    return cudaMemcpyAsync(dst, src, bytes, to_cuda(kind), to_cuda(stream));
}

CudaStatus cuda_memset(void* dst, int value, std::size_t bytes) { return cudaMemset(dst, value, bytes); }

CudaStatus cuda_memset_async(void* dst, int value, std::size_t bytes, CudaStream stream) {
    return cudaMemsetAsync(dst, value, bytes, to_cuda(stream));
}

// Reading the status also resets it to success, so a caller must keep the value: a second read no
// longer shows the same failure.
CudaStatus cuda_get_last_error() { return cudaGetLastError(); }
const char* cuda_error_string(CudaStatus status) { return cudaGetErrorString(static_cast<cudaError_t>(status)); }
const char* cuda_error_name(CudaStatus status) { return cudaGetErrorName(static_cast<cudaError_t>(status)); }

bool is_emulated() { return false; }

// The failed query also leaves its code as the thread's last error. It is read and discarded here,
// since finish_launches or launch_1d would otherwise report it as the failure of a later launch.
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
    DeviceProperties p;
    check_cuda(cuda_get_device_properties(&p, device), "cudaGetDeviceProperties");
    return p;
}

// A failed allocation throws with `step` in the message, so no caller has to test the result for
// it. The caller owns the memory and gives it back through device_free.
void* device_alloc(std::size_t bytes, const char* step) {
    void* p = nullptr;
    check_cuda(cuda_malloc(&p, bytes), step);
    return p;
}

// Drops the status because a noexcept function cannot report it by throwing, which lets cleanup
// code call this during unwinding. Null is accepted and does nothing.
void device_free(void* pointer) noexcept { (void)cudaFree(pointer); }

void copy_host_to_device(void* device_dst, const void* host_src, std::size_t bytes, const char* step) {
    check_cuda(cuda_memcpy(device_dst, host_src, bytes, CopyKind::host_to_device), step);
}

void copy_device_to_host(void* host_dst, const void* device_src, std::size_t bytes, const char* step) {
    check_cuda(cuda_memcpy(host_dst, device_src, bytes, CopyKind::device_to_host), step);
}

void copy_device_to_device(void* device_dst, const void* device_src, std::size_t bytes, const char* step) {
    check_cuda(cuda_memcpy(device_dst, device_src, bytes, CopyKind::device_to_device), step);
}

// `value` fills single bytes, not elements: 1 over a 4-byte integer gives 0x01010101, so only
// patterns of equal bytes, such as zero, suit wider types.
void device_memset(void* device_dst, int value, std::size_t bytes, const char* step) {
    check_cuda(cuda_memset(device_dst, value, bytes), step);
}

// Waits for all work queued on the current device, so an error from an earlier asynchronous
// operation can surface here under this `step`.
void synchronize(const char* step) { check_cuda(cudaDeviceSynchronize(), step); }

// Throws instead of ignoring the request, so a test that relies on an armed failure cannot pass
// here by accident.
void inject_failure(const std::string&, int, int) {
    throw std::logic_error("failure injection exists only in the emulated CUDA build");
}

bool injected_failure_pending() { return false; }

// A constant, not a measurement: zero here says nothing about what device_alloc has handed out.
std::size_t live_device_bytes() { return 0; }

}  // namespace vorn::optix::platform
