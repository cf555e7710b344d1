// Emulated CUDA driver: modules are program manifests, functions are the
// kernels the manifest's module registered, launches run their trampolines
// over the grid, and memory is the runtime emulation's registry.
#include "backends/optix/platform/driver_api.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "backends/optix/platform/emulated/state.h"
#include "backends/optix/platform/error_texts.h"
#include "backends/optix/platform/program_registry.h"

namespace vorn::optix::platform {

// Backs the cu_* driver calls with host objects. A module handle comes from a parsed manifest and
// is entered in a set of live handles; function handles are looked up through it and owned by it,
// and a launch calls the kernel's host code directly. The mutex in state() guards the set, the
// live module count and the function maps. The calls that do work first ask whether a failure was
// injected, and runtime statuses are translated to driver codes on the way out. Load must come
// before lookup, lookup before launch, and unload last.
struct CuFunctionObject {
    KernelTrampoline trampoline = nullptr;
};

struct CuModuleObject {
    // Together with a kernel's name this is the key find_kernel looks up.
    std::string name;
    std::set<std::string> kernels;  // names the manifest lists
    // Function handles stay valid until the module is unloaded, as the driver's do.
    std::map<std::string, std::unique_ptr<CuFunctionObject>> functions;
};

namespace {

using emulated::state;

// Membership is tested by address alone, so a handle that is not in the set is turned down without
// being dereferenced.
std::set<CuModule>& loaded_modules() {
    static std::set<CuModule> modules;  // guarded by state().mutex
    return modules;
}

// Callers test the result as a condition and return it when nonzero, so this relies on kCuSuccess
// being zero.
CuResult injected(const char* call) {
    int status = 0;
    return emulated::take_injected_failure(call, nullptr, kCuErrorUnknown, &status) ? status : kCuSuccess;
}

bool loaded(CuModule module) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return loaded_modules().count(module) != 0;
}

// Statuses without a case of their own collapse to kCuErrorInvalidValue, so a new runtime status
// that callers must tell apart needs its own line here.
CuResult from_runtime(CudaStatus status) {
    switch (status) {
        case kCudaSuccess: return kCuSuccess;
        case kCudaErrorMemoryAllocation: return kCuErrorOutOfMemory;
        case kCudaErrorInvalidResourceHandle: return kCuErrorInvalidHandle;
        default: return kCuErrorInvalidValue;
    }
}

void* as_pointer(CuDevicePointer p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }

}  // namespace

// The image is parsed and checked before the lock is taken and before anything is registered, so a
// rejected image leaves the set and the count as they were.
CuResult cu_module_load_data(CuModule* out, const char* image, std::size_t size) {
    if (CuResult r = injected("cuModuleLoadDataEx")) return r;
    if (out == nullptr || image == nullptr) return kCuErrorInvalidValue;
    ProgramManifest manifest;
    std::string error;
    if (!parse_program_manifest(image, size, &manifest, &error)) return kCuErrorInvalidImage;
    // A well-formed manifest is still refused when its module is not registered in this program.
    if (!program_module_registered(manifest.module)) return kCuErrorInvalidImage;
    auto module = std::make_unique<CuModuleObject>();
    module->name = manifest.module;
    module->kernels.insert(manifest.entries.begin(), manifest.entries.end());
    std::lock_guard<std::mutex> lock(state().mutex);
    *out = module.release();
    loaded_modules().insert(*out);
    // Moves together with the set under one lock; cu_module_unload takes both back the same way.
    ++state().live.loaded_driver_modules;
    return kCuSuccess;
}

CuResult cu_module_get_function(CuFunction* out, CuModule module, const char* name) {
    if (CuResult r = injected("cuModuleGetFunction")) return r;
    if (out == nullptr || name == nullptr) return kCuErrorInvalidValue;
    if (!loaded(module)) return kCuErrorInvalidHandle;
    // Both must know the name: the manifest's list and the program registry. A miss in either
    // gives null and so kCuErrorNotFound.
    KernelTrampoline trampoline = module->kernels.count(name) ? find_kernel(module->name, name) : nullptr;
    if (trampoline == nullptr) return kCuErrorNotFound;
    std::lock_guard<std::mutex> lock(state().mutex);
    // The first request for a name creates an empty slot, filled below; a later request finds it
    // and returns the same handle.
    auto& f = module->functions[name];
    if (!f) f = std::make_unique<CuFunctionObject>(CuFunctionObject{trampoline});
    *out = f.get();
    return kCuSuccess;
}

CuResult cu_module_unload(CuModule module) {
    if (CuResult r = injected("cuModuleUnload")) return r;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // The erase decides who deletes: of two unloads of one handle, the second finds nothing to
        // erase and stops here.
        if (loaded_modules().erase(module) == 0) return kCuErrorInvalidHandle;
        --state().live.loaded_driver_modules;
    }
    // Destroys the function objects too, so every CuFunction obtained from this module dangles
    // from here on.
    delete module;
    return kCuSuccess;
}

// The function handle is dereferenced without a lookup, so its module must still be loaded.
CuResult cu_launch_kernel(CuFunction function, const unsigned grid[3], const unsigned block[3], unsigned,
                          CudaStream stream, void** arguments) {
    if (CuResult r = injected("cuLaunchKernel")) return r;
    if (function == nullptr || function->trampoline == nullptr || arguments == nullptr) return kCuErrorInvalidValue;
    // The trampoline is called directly instead of being queued, so work already on the stream has
    // to finish first to keep stream order.
    if (CudaStatus s = cuda_stream_synchronize(stream)) return from_runtime(s);
    KernelGrid g{};
    std::copy(grid, grid + 3, g.grid);
    std::copy(block, block + 3, g.block);
    function->trampoline(g, arguments);
    return kCuSuccess;
}

CuResult cu_mem_alloc(CuDevicePointer* out, std::size_t bytes) {
    if (CuResult r = injected("cuMemAlloc")) return r;
    void* p = nullptr;
    // On failure the caller's *out is left unwritten.
    if (CudaStatus s = cuda_malloc(&p, bytes)) return from_runtime(s);
    *out = reinterpret_cast<std::uintptr_t>(p);
    return kCuSuccess;
}

CuResult cu_mem_free(CuDevicePointer pointer) {
    if (CuResult r = injected("cuMemFree")) return r;
    return from_runtime(cuda_free(as_pointer(pointer)));
}

CuResult cu_memcpy_htod(CuDevicePointer dst, const void* src, std::size_t bytes) {
    if (CuResult r = injected("cuMemcpyHtoD")) return r;
    return from_runtime(cuda_memcpy(as_pointer(dst), src, bytes, CopyKind::host_to_device));
}

CuResult cu_memcpy_dtoh(void* dst, CuDevicePointer src, std::size_t bytes) {
    if (CuResult r = injected("cuMemcpyDtoH")) return r;
    return from_runtime(cuda_memcpy(dst, as_pointer(src), bytes, CopyKind::device_to_host));
}

CuResult cu_memcpy_htod_async(CuDevicePointer dst, const void* src, std::size_t bytes, CudaStream stream) {
    if (CuResult r = injected("cuMemcpyHtoDAsync")) return r;
    return from_runtime(cuda_memcpy_async(as_pointer(dst), src, bytes, CopyKind::host_to_device, stream));
}

CuResult cu_memcpy_dtoh_async(void* dst, CuDevicePointer src, std::size_t bytes, CudaStream stream) {
    if (CuResult r = injected("cuMemcpyDtoHAsync")) return r;
    return from_runtime(cuda_memcpy_async(dst, as_pointer(src), bytes, CopyKind::device_to_host, stream));
}

CuResult cu_stream_synchronize(CudaStream stream) {
    if (CuResult r = injected("cuStreamSynchronize")) return r;
    return from_runtime(cuda_stream_synchronize(stream));
}

namespace {
// The driver's own names and texts for the codes the emulation reports.
constexpr ErrorText kDriverTexts[] = {
    {kCuSuccess, "CUDA_SUCCESS", "no error"},
    {kCuErrorInvalidValue, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {kCuErrorOutOfMemory, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {kCuErrorNotInitialized, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {kCuErrorNoDevice, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {kCuErrorInvalidImage, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {kCuErrorInvalidPtx, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {kCuErrorInvalidHandle, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {kCuErrorNotFound, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {kCuErrorUnknown, "CUDA_ERROR_UNKNOWN", "unknown error"},
};
}  // namespace

// An unlisted code sets *name to null and returns kCuErrorInvalidValue; kCuErrorNotFound, for
// example, yields "CUDA_ERROR_NOT_FOUND" and kCuSuccess. No injected failure is consulted, so
// errors can still be described while failures are injected.
CuResult cu_get_error_name(CuResult result, const char** name) {
    const ErrorText* t = find_error_text(kDriverTexts, result);
    *name = t ? t->name : nullptr;
    return t ? kCuSuccess : kCuErrorInvalidValue;
}

CuResult cu_get_error_string(CuResult result, const char** text) {
    const ErrorText* t = find_error_text(kDriverTexts, result);
    *text = t ? t->text : nullptr;
    return t ? kCuSuccess : kCuErrorInvalidValue;
}

}  // namespace vorn::optix::platform
