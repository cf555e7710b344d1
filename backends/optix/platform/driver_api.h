// The CUDA driver calls this module uses to load device code from a file and
// launch a kernel of it by name. The real build reaches the driver library
// with dlopen at the first call (never linked, so the module imports without
// a driver); the emulated build loads program manifests and launches the
// kernels registered under the manifest's module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix::platform {

// Driver result codes this module tests or the emulation reports (the
// driver's own values).
using CuResult = int;
inline constexpr CuResult kCuSuccess = 0;
inline constexpr CuResult kCuErrorInvalidValue = 1;
inline constexpr CuResult kCuErrorOutOfMemory = 2;
inline constexpr CuResult kCuErrorNotInitialized = 3;
inline constexpr CuResult kCuErrorNoDevice = 100;
inline constexpr CuResult kCuErrorInvalidImage = 200;
inline constexpr CuResult kCuErrorInvalidPtx = 218;
inline constexpr CuResult kCuErrorInvalidHandle = 400;
inline constexpr CuResult kCuErrorNotFound = 500;
inline constexpr CuResult kCuErrorUnknown = 999;

struct CuModuleObject;
struct CuFunctionObject;
using CuModule = CuModuleObject*;
using CuFunction = CuFunctionObject*;
using CuDevicePointer = std::uint64_t;

// `image` holds `size` bytes of program text (it need not end with a zero).
CuResult cu_module_load_data(CuModule* out, const char* image, std::size_t size);
CuResult cu_module_get_function(CuFunction* out, CuModule module, const char* name);
CuResult cu_module_unload(CuModule module);
CuResult cu_launch_kernel(CuFunction function, const unsigned grid[3], const unsigned block[3],
                          unsigned shared_bytes, CudaStream stream, void** arguments);
CuResult cu_mem_alloc(CuDevicePointer* out, std::size_t bytes);
CuResult cu_mem_free(CuDevicePointer pointer);
CuResult cu_memcpy_htod(CuDevicePointer dst, const void* src, std::size_t bytes);
CuResult cu_memcpy_dtoh(void* dst, CuDevicePointer src, std::size_t bytes);
// Ordered on `stream`; the host memory must stay valid until it is synchronised.
CuResult cu_memcpy_htod_async(CuDevicePointer dst, const void* src, std::size_t bytes, CudaStream stream);
CuResult cu_memcpy_dtoh_async(void* dst, CuDevicePointer src, std::size_t bytes, CudaStream stream);
CuResult cu_stream_synchronize(CudaStream stream);
// Name and text of a result; a code the driver does not know leaves the
// output null and returns kCuErrorInvalidValue.
CuResult cu_get_error_name(CuResult result, const char** name);
CuResult cu_get_error_string(CuResult result, const char** text);

}  // namespace vorn::optix::platform
