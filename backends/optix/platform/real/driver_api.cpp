// Real CUDA driver behind the seam: the driver library is opened with dlopen
// at the first call and each entry looked up by its exported name, so the
// module never links it and imports on a machine without a driver. The
// toolkit's header gives the entry types only.
#include "backends/optix/platform/driver_api.h"

#include <cuda.h>
#include <dlfcn.h>

#include <string>

namespace vorn::optix::platform {
namespace {

// Forwards the module's driver calls to entry points looked up in the CUDA driver library at run
// time. The first wrapper called makes driver() open the library and fill one shared, constant
// entry table, which later calls reuse. A wrapper tests the table's complete flag before calling
// through it and returns kCuErrorNotInitialized when the library or an entry was not found.
// Otherwise it casts the module's handle types to the driver's and hands back the driver's result
// code.
struct DriverEntries {
    decltype(&::cuModuleLoadDataEx) module_load_data_ex = nullptr;
    decltype(&::cuModuleGetFunction) module_get_function = nullptr;
    decltype(&::cuModuleUnload) module_unload = nullptr;
    decltype(&::cuLaunchKernel) launch_kernel = nullptr;
    decltype(&::cuMemAlloc) mem_alloc = nullptr;
    decltype(&::cuMemFree) mem_free = nullptr;
    decltype(&::cuMemcpyHtoD) memcpy_htod = nullptr;
    decltype(&::cuMemcpyDtoH) memcpy_dtoh = nullptr;
    decltype(&::cuMemcpyHtoDAsync) memcpy_htod_async = nullptr;
    decltype(&::cuMemcpyDtoHAsync) memcpy_dtoh_async = nullptr;
    decltype(&::cuStreamSynchronize) stream_synchronize = nullptr;
    decltype(&::cuGetErrorName) get_error_name = nullptr;
    decltype(&::cuGetErrorString) get_error_string = nullptr;
    bool complete = false;
};

// F is deduced from the field that receives the address, so the cast yields the type declared for
// that entry. A name the library does not export leaves null in the field and returns false.
template <class F>
bool find(void* library, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    return *out != nullptr;
}

const DriverEntries& driver() {
    // The initializer of a function-local static runs once, even with several threads making the
    // first call. A failed load is kept as well: the library is not tried again in this process.
    static const DriverEntries entries = [] {
        DriverEntries e;
        // RTLD_LOCAL keeps the driver's symbols out of the global lookup scope. The handle is not
        // closed, because the stored addresses are valid only while the library stays loaded.
        void* library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return e;
        // The chain stops at the first missing name, so later fields stay null and complete stays
        // false; one absent entry turns off the whole table. The _v2 names are spelled out because
        // cuda.h maps the plain names to them by macro, which a string passed to dlsym does not go
        // through.
        e.complete = find(library, "cuModuleLoadDataEx", &e.module_load_data_ex) &&
                     find(library, "cuModuleGetFunction", &e.module_get_function) &&
                     find(library, "cuModuleUnload", &e.module_unload) &&
                     find(library, "cuLaunchKernel", &e.launch_kernel) &&
                     find(library, "cuMemAlloc_v2", &e.mem_alloc) && find(library, "cuMemFree_v2", &e.mem_free) &&
                     find(library, "cuMemcpyHtoD_v2", &e.memcpy_htod) &&
                     find(library, "cuMemcpyDtoH_v2", &e.memcpy_dtoh) &&
                     find(library, "cuMemcpyHtoDAsync_v2", &e.memcpy_htod_async) &&
                     find(library, "cuMemcpyDtoHAsync_v2", &e.memcpy_dtoh_async) &&
                     find(library, "cuStreamSynchronize", &e.stream_synchronize) &&
                     find(library, "cuGetErrorName", &e.get_error_name) &&
                     find(library, "cuGetErrorString", &e.get_error_string);
        return e;
    }();
    return entries;
}

}  // namespace

CuResult cu_module_load_data(CuModule* out, const char* image, std::size_t size) {
    if (!driver().complete) return kCuErrorNotInitialized;
    // The driver reads program text up to its terminating zero.
    const std::string text(image, size);
    CUmodule module = nullptr;
    // No JIT options are passed, hence the zero count and the two null arrays. The module is null
    // in *out if the driver fails without setting it.
    const CUresult r = driver().module_load_data_ex(&module, text.c_str(), 0, nullptr, nullptr);
    *out = reinterpret_cast<CuModule>(module);
    return r;
}

CuResult cu_module_get_function(CuFunction* out, CuModule module, const char* name) {
    if (!driver().complete) return kCuErrorNotInitialized;
    CUfunction f = nullptr;
    const CUresult r = driver().module_get_function(&f, reinterpret_cast<CUmodule>(module), name);
    *out = reinterpret_cast<CuFunction>(f);
    return r;
}

CuResult cu_module_unload(CuModule module) {
    if (!driver().complete) return kCuErrorNotInitialized;
    return driver().module_unload(reinterpret_cast<CUmodule>(module));
}

CuResult cu_launch_kernel(CuFunction function, const unsigned grid[3], const unsigned block[3], unsigned shared_bytes,
                          CudaStream stream, void** arguments) {
    if (!driver().complete) return kCuErrorNotInitialized;
    // grid counts blocks and block counts threads in a block: grid {4, 2, 1} with block {64, 1, 1}
    // runs 8 blocks of 64 threads, 512 in all. Arguments go as an array of pointers to the values,
    // so the last parameter, the alternative packed form, is null.
    return driver().launch_kernel(reinterpret_cast<CUfunction>(function), grid[0], grid[1], grid[2], block[0], block[1],
                                  block[2], shared_bytes, static_cast<CUstream>(stream), arguments, nullptr);
}

CuResult cu_mem_alloc(CuDevicePointer* out, std::size_t bytes) {
    if (!driver().complete) return kCuErrorNotInitialized;
    CUdeviceptr p = 0;
    const CUresult r = driver().mem_alloc(&p, bytes);
    *out = p;
    return r;
}

CuResult cu_mem_free(CuDevicePointer pointer) {
    if (!driver().complete) return kCuErrorNotInitialized;
    return driver().mem_free(static_cast<CUdeviceptr>(pointer));
}

CuResult cu_memcpy_htod(CuDevicePointer dst, const void* src, std::size_t bytes) {
    if (!driver().complete) return kCuErrorNotInitialized;
    return driver().memcpy_htod(static_cast<CUdeviceptr>(dst), src, bytes);
}

CuResult cu_memcpy_dtoh(void* dst, CuDevicePointer src, std::size_t bytes) {
    if (!driver().complete) return kCuErrorNotInitialized;
    return driver().memcpy_dtoh(dst, static_cast<CUdeviceptr>(src), bytes);
}

CuResult cu_memcpy_htod_async(CuDevicePointer dst, const void* src, std::size_t bytes, CudaStream stream) {
    if (!driver().complete) return kCuErrorNotInitialized;
    // The copy is queued on the stream, so src must stay valid and unchanged until the stream has
    // passed it, for instance after cu_stream_synchronize.
    return driver().memcpy_htod_async(static_cast<CUdeviceptr>(dst), src, bytes, static_cast<CUstream>(stream));
}

CuResult cu_memcpy_dtoh_async(void* dst, CuDevicePointer src, std::size_t bytes, CudaStream stream) {
    if (!driver().complete) return kCuErrorNotInitialized;
    // The bytes in dst can be relied on only once the stream has finished the copy.
    return driver().memcpy_dtoh_async(dst, static_cast<CUdeviceptr>(src), bytes, static_cast<CUstream>(stream));
}

CuResult cu_stream_synchronize(CudaStream stream) {
    if (!driver().complete) return kCuErrorNotInitialized;
    return driver().stream_synchronize(static_cast<CUstream>(stream));
}

CuResult cu_get_error_name(CuResult result, const char** name) {
    *name = nullptr;
    // The output was cleared above this test, so a caller without a driver reads null and not an
    // uninitialized pointer.
    if (!driver().complete) return kCuErrorNotInitialized;
    return driver().get_error_name(static_cast<CUresult>(result), name);
}

CuResult cu_get_error_string(CuResult result, const char** text) {
    *text = nullptr;
    if (!driver().complete) return kCuErrorNotInitialized;
    return driver().get_error_string(static_cast<CUresult>(result), text);
}

}  // namespace vorn::optix::platform
