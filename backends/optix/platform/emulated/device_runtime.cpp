// Emulated CUDA runtime: device memory is host memory tracked in a registry.
// Every copy and memset must stay inside one live allocation, as the real
// device demands; violations are reported as CUDA errors, never touched.
#include "backends/optix/platform/device_runtime.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "backends/optix/platform/emulated/state.h"
#include "backends/optix/platform/error_texts.h"

namespace vorn::optix::platform {
namespace emulated {

// Calls that can be made to fail first consult take_injected_failure, then lock the shared state,
// check pointers and streams against the registry, and do the work at once on the host;
// asynchronous forms are therefore complete on return. The cuda_ functions report status codes,
// while the helpers further down wrap them and report failures under the caller's step name. One
// non-recursive mutex guards the state and the memory registry, so functions that take it must not
// be called by code that already holds it. Allocation entries and the live counters change
// together under that lock.
PlatformState& state() {
    static PlatformState s;
    return s;
}

// Fires once for each arming. The status is written only when the result is true, and an armed
// status of 0 stands for the generic code of the calling API.
bool take_injected_failure(const char* call, const char* step, int generic, int* status) {
    PlatformState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.failure_armed) return false;
    // An empty armed name matches every call; otherwise either the API name or the step name must
    // be equal.
    const bool match = s.failure_call.empty() || (call && s.failure_call == call) || (step && s.failure_call == step);
    if (!match) return false;
    // Only matching calls use up the skip count, so a skip of 2 lets two matches pass and fails
    // the third.
    if (s.failure_skip > 0) {
        --s.failure_skip;
        return false;
    }
    // Disarmed before returning, so cleanup that follows the failure is not hit by it again.
    s.failure_armed = false;
    *status = s.failure_status != 0 ? s.failure_status : generic;
    return true;
}

}  // namespace emulated

namespace {

using emulated::state;

struct MemoryRegistry {
    // Ordered by base address, which lets inside_allocation find the one block that could contain
    // a pointer.
    std::map<const char*, std::size_t> allocations;  // base -> size
    std::set<const void*> streams;
    int current_device = 0;
    CudaStatus last_error = kCudaSuccess;
};

// Guarded by state().mutex.
MemoryRegistry& memory() {
    static MemoryRegistry m;
    return m;
}

// Takes the state mutex itself, so callers ask before they lock. Callers also rely on success
// being zero when they test the result in an if.
CudaStatus injected(const char* call, const char* step = nullptr) {
    int status = 0;
    return emulated::take_injected_failure(call, step, kCudaErrorUnknown, &status) ? status : kCudaSuccess;
}

// The whole range [p, p + bytes) must lie in one live allocation. Caller holds the lock.
bool inside_allocation(const void* p, std::size_t bytes) {
    const auto& allocations = memory().allocations;
    const char* c = static_cast<const char*>(p);
    // upper_bound gives the first block starting after the pointer, so the one before it is the
    // only candidate. If there is none before it, the pointer lies below every block.
    auto it = allocations.upper_bound(c);
    if (it == allocations.begin()) return false;
    --it;
    const std::size_t offset = static_cast<std::size_t>(c - it->first);
    // Comparing with the remaining size avoids adding pointer and length, which could overflow.
    // For a 64-byte block and offset 40, 24 bytes fit and 25 do not. A range running into a
    // neighbouring block is refused, even if the two touch.
    return offset <= it->second && bytes <= it->second - offset;
}

// Null is the default stream and always known. The caller holds the lock.
bool known_stream(CudaStream stream) { return stream == nullptr || memory().streams.count(stream) != 0; }

CudaStatus copy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Comes before the pointer checks, so an empty copy succeeds even with null or foreign
    // pointers.
    if (bytes == 0) return kCudaSuccess;
    if (dst == nullptr || src == nullptr) return kCudaErrorInvalidValue;
    // The kind decides which sides are device memory and so must be tracked; a device-to-device
    // copy checks both. A host pointer can only be tested for null.
    const bool dst_device = kind != CopyKind::device_to_host;
    const bool src_device = kind != CopyKind::host_to_device;
    if (dst_device && !inside_allocation(dst, bytes)) return kCudaErrorInvalidValue;
    if (src_device && !inside_allocation(src, bytes)) return kCudaErrorInvalidValue;
    // memmove, because source and destination may overlap within one allocation.
    std::memmove(dst, src, bytes);
    // Totals grow only for copies that were carried out. A device-to-device copy adds to neither.
    if (!src_device) state().copied.host_to_device += bytes;
    if (!dst_device) state().copied.device_to_host += bytes;
    return kCudaSuccess;
}

CudaStatus fill(void* dst, int value, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (bytes == 0) return kCudaSuccess;
    if (dst == nullptr || !inside_allocation(dst, bytes)) return kCudaErrorInvalidValue;
    // Only the low byte of the value is used, so 257 fills with 1.
    std::memset(dst, value, bytes);
    return kCudaSuccess;
}

}  // namespace

CudaStatus cuda_get_device_count(int* count) {
    if (CudaStatus s = injected("cudaGetDeviceCount")) return s;
    std::lock_guard<std::mutex> lock(state().mutex);
    *count = state().devices.device_count;
    // The count is written even when it is zero and the call reports that there is no device.
    return *count > 0 ? kCudaSuccess : kCudaErrorNoDevice;
}

CudaStatus cuda_set_device(int device) {
    if (CudaStatus s = injected("cudaSetDevice")) return s;
    std::lock_guard<std::mutex> lock(state().mutex);
    // Tested before the range, so an empty system reports a missing device rather than a bad
    // ordinal. Otherwise ordinals run from 0 to device_count - 1.
    if (state().devices.device_count <= 0) return kCudaErrorNoDevice;
    if (device < 0 || device >= state().devices.device_count) return kCudaErrorInvalidDevice;
    memory().current_device = device;
    return kCudaSuccess;
}

CudaStatus cuda_get_device(int* device) {
    if (CudaStatus s = injected("cudaGetDevice")) return s;
    std::lock_guard<std::mutex> lock(state().mutex);
    *device = memory().current_device;
    return kCudaSuccess;
}

CudaStatus cuda_get_device_properties(DeviceProperties* out, int device) {
    if (CudaStatus s = injected("cudaGetDeviceProperties")) return s;
    std::lock_guard<std::mutex> lock(state().mutex);
    // One configuration describes every emulated device, so all valid ordinals give the same
    // properties. On an error the output is left untouched.
    const EmulatedDeviceConfig& d = state().devices;
    if (d.device_count <= 0) return kCudaErrorNoDevice;
    if (device < 0 || device >= d.device_count) return kCudaErrorInvalidDevice;
    out->name = d.name;
    out->total_global_memory = d.memory_bytes;
    out->compute_major = d.compute_major;
    out->compute_minor = d.compute_minor;
    return kCudaSuccess;
}

CudaStatus cuda_mem_get_info(std::size_t* free_bytes, std::size_t* total_bytes) {
    if (CudaStatus s = injected("cudaMemGetInfo")) return s;
    std::lock_guard<std::mutex> lock(state().mutex);
    // Reconfiguring may lower the total below what is already allocated. With a total of 100 and
    // 150 in use, free memory is given as 0 instead of wrapping round.
    const std::size_t total = state().devices.memory_bytes, used = state().live.live_bytes;
    *total_bytes = total;
    *free_bytes = used < total ? total - used : 0;
    return kCudaSuccess;
}

CudaStatus cuda_stream_create(CudaStream* out) {
    if (CudaStatus s = injected("cudaStreamCreate")) return s;
    // A distinct address per stream, never dereferenced.
    auto* token = new char;
    std::lock_guard<std::mutex> lock(state().mutex);
    memory().streams.insert(token);
    ++state().live.live_streams;
    *out = token;
    return kCudaSuccess;
}

CudaStatus cuda_stream_destroy(CudaStream stream) {
    if (CudaStatus s = injected("cudaStreamDestroy")) return s;
    std::lock_guard<std::mutex> lock(state().mutex);
    // Erasing first means a second destroy of the same handle fails here and never reaches the
    // delete. The default stream cannot be destroyed.
    if (stream == nullptr || memory().streams.erase(stream) == 0) return kCudaErrorInvalidResourceHandle;
    --state().live.live_streams;
    delete static_cast<char*>(stream);
    return kCudaSuccess;
}

CudaStatus cuda_stream_synchronize(CudaStream stream) {
    if (CudaStatus s = injected("cudaStreamSynchronize")) return s;
    std::lock_guard<std::mutex> lock(state().mutex);
    // There is nothing to wait for, since stream work is done inside the call that submits it;
    // only the handle is checked.
    return known_stream(stream) ? kCudaSuccess : kCudaErrorInvalidResourceHandle;
}

CudaStatus cuda_device_synchronize() { return injected("cudaDeviceSynchronize"); }

CudaStatus cuda_malloc(void** out, std::size_t bytes) {
    if (CudaStatus s = injected("cudaMalloc")) return s;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        const std::size_t total = state().devices.memory_bytes, used = state().live.live_bytes;
        // The first test keeps total - bytes from wrapping. With a total of 1000 and 600 in use,
        // 400 bytes are granted and 500 refused, because 600 > 500.
        if (bytes > total || used > total - bytes) return kCudaErrorMemoryAllocation;
    }
    // Zero-byte requests still get a distinct address, as callers expect.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return kCudaErrorMemoryAllocation;
    std::lock_guard<std::mutex> lock(state().mutex);
    // The requested size is recorded, not the byte malloc was given for an empty request. Such a
    // block counts as a live allocation but accepts no access of one byte or more.
    memory().allocations[static_cast<const char*>(p)] = bytes;
    state().live.live_bytes += bytes;
    ++state().live.live_allocations;
    *out = p;
    return kCudaSuccess;
}

CudaStatus cuda_free(void* pointer) {
    if (pointer == nullptr) return kCudaSuccess;
    std::size_t bytes = 0;
    {
        // The lock ends with this block, before the acceleration registry takes its own, so the
        // two mutexes are never nested here.
        std::lock_guard<std::mutex> lock(state().mutex);
        auto& allocations = memory().allocations;
        // Only the exact base address is accepted; a pointer into the middle of a block is
        // refused.
        auto it = allocations.find(static_cast<const char*>(pointer));
        if (it == allocations.end()) return kCudaErrorInvalidValue;  // never free foreign memory
        bytes = it->second;
        state().live.live_bytes -= bytes;
        --state().live.live_allocations;
        allocations.erase(it);
    }
    // A structure built into this memory is gone with it; a trace through its
    // handle is refused from now on.
    emulated::forget_acceleration_structures(pointer, bytes);
    // Must come last. Once freed, the address can be handed out again, and late cleanup could then
    // erase the entry or structure of its new owner.
    std::free(pointer);
    return kCudaSuccess;
}

CudaStatus cuda_memcpy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
    if (CudaStatus s = injected("cudaMemcpy")) return s;
    return copy(dst, src, bytes, kind);
}

CudaStatus cuda_memcpy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, CudaStream stream) {
    if (CudaStatus s = injected("cudaMemcpyAsync")) return s;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // A bad stream is refused even for an empty copy. The lock is released before copy, which
        // takes it again.
        if (!known_stream(stream)) return kCudaErrorInvalidResourceHandle;
    }
    return copy(dst, src, bytes, kind);
}

CudaStatus cuda_memset(void* dst, int value, std::size_t bytes) {
    if (CudaStatus s = injected("cudaMemset")) return s;
    return fill(dst, value, bytes);
}

CudaStatus cuda_memset_async(void* dst, int value, std::size_t bytes, CudaStream stream) {
    if (CudaStatus s = injected("cudaMemsetAsync")) return s;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // As in the asynchronous copy, the stream is checked first and the lock dropped, because
        // fill locks for itself.
        if (!known_stream(stream)) return kCudaErrorInvalidResourceHandle;
    }
    return fill(dst, value, bytes);
}

CudaStatus cuda_get_last_error() {
    std::lock_guard<std::mutex> lock(state().mutex);
    const CudaStatus s = memory().last_error;
    // Reading the error clears it. It is set by emulated_launch_accepted; other calls return their
    // status directly and leave it alone.
    memory().last_error = kCudaSuccess;
    return s;
}

namespace {
// The runtime's own names and texts for the codes the emulation reports.
constexpr ErrorText kErrorTexts[] = {
    {kCudaSuccess, "cudaSuccess", "no error"},
    {kCudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {kCudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {3, "cudaErrorInitializationError", "initialization error"},
    {35, "cudaErrorInsufficientDriver", "CUDA driver version is insufficient for CUDA runtime version"},
    {kCudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {kCudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {kCudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {kCudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};
}  // namespace

const char* cuda_error_string(CudaStatus status) {
    // A code absent from the table yields a fixed text, so the result is never null for a table
    // entry or an unknown code.
    const ErrorText* e = find_error_text(kErrorTexts, status);
    return e ? e->text : "unrecognized error code";
}

const char* cuda_error_name(CudaStatus status) {
    const ErrorText* e = find_error_text(kErrorTexts, status);
    return e ? e->name : "unrecognized error code";
}

// The locking form of inside_allocation, for callers that do not hold the state mutex. Null is
// refused whatever the size.
bool emulated::device_range_live(const void* address, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    return address != nullptr && inside_allocation(address, bytes);
}

// --- throwing helpers ----------------------------------------------------------

bool is_emulated() { return true; }

int device_count() {
    int n = 0;
    // Every failure, an injected one included, reads as no devices, so this helper can be used as
    // a plain probe.
    return cuda_get_device_count(&n) == kCudaSuccess ? n : 0;
}

DeviceProperties device_properties(int device) {
    DeviceProperties p;
    check_cuda(cuda_get_device_properties(&p, device), "cudaGetDeviceProperties");
    return p;
}

void* device_alloc(std::size_t bytes, const char* step) {
    // The step name is offered here and the API name inside cuda_malloc, so one allocation is two
    // chances to match. With an empty armed name and a skip of 1, this check passes and
    // cuda_malloc fails.
    if (CudaStatus s = injected(nullptr, step)) raise_cuda_error(step, cuda_error_string(s));
    void* p = nullptr;
    check_cuda(cuda_malloc(&p, bytes), step);
    return p;
}

// The status is dropped because a noexcept function has no way to report it; null and untracked
// pointers are left alone.
void device_free(void* pointer) noexcept { (void)cuda_free(pointer); }

void copy_host_to_device(void* device_dst, const void* host_src, std::size_t bytes, const char* step) {
    // Checked before the copy, so a failure armed on the step name leaves the destination
    // unchanged and the byte totals as they were.
    if (CudaStatus s = injected(nullptr, step)) raise_cuda_error(step, cuda_error_string(s));
    check_cuda(cuda_memcpy(device_dst, host_src, bytes, CopyKind::host_to_device), step);
}

void copy_device_to_host(void* host_dst, const void* device_src, std::size_t bytes, const char* step) {
    if (CudaStatus s = injected(nullptr, step)) raise_cuda_error(step, cuda_error_string(s));
    check_cuda(cuda_memcpy(host_dst, device_src, bytes, CopyKind::device_to_host), step);
}

void copy_device_to_device(void* device_dst, const void* device_src, std::size_t bytes, const char* step) {
    if (CudaStatus s = injected(nullptr, step)) raise_cuda_error(step, cuda_error_string(s));
    check_cuda(cuda_memcpy(device_dst, device_src, bytes, CopyKind::device_to_device), step);
}

void device_memset(void* device_dst, int value, std::size_t bytes, const char* step) {
    if (CudaStatus s = injected(nullptr, step)) raise_cuda_error(step, cuda_error_string(s));
    check_cuda(cuda_memset(device_dst, value, bytes), step);
}

void synchronize(const char* step) {
    if (CudaStatus s = injected(nullptr, step)) raise_cuda_error(step, cuda_error_string(s));
    check_cuda(cuda_device_synchronize(), step);
}

void emulated_before_launch(const char* step) {
    // Matches either the launch call or the step in a single check, so a launch uses up one skip,
    // not two.
    if (CudaStatus s = injected("cudaLaunchKernel", step)) raise_cuda_error(step, cuda_error_string(s));
}

bool emulated_launch_accepted() {
    const CudaStatus s = injected("cudaLaunchKernel");
    if (s == kCudaSuccess) return true;
    // Locked only now, because injected has already taken and released the same mutex. The failure
    // is kept for cuda_get_last_error, and the caller sees only false.
    std::lock_guard<std::mutex> lock(state().mutex);
    memory().last_error = s;
    return false;
}

// Replaces any failure armed earlier; there is only one slot. Arming "cudaMalloc" with status 0
// and skip 2 lets two allocations succeed and fails the third with kCudaErrorUnknown.
void inject_failure(const std::string& call, int status, int skip) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failure_armed = true;
    s.failure_call = call;
    s.failure_status = status;
    s.failure_skip = skip;
}

bool injected_failure_pending() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Stays true while matches are being skipped and turns false once the failure has been
    // delivered, which shows whether the armed call was ever reached.
    return state().failure_armed;
}

std::size_t live_device_bytes() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().live.live_bytes;
}

// --- emulation controls ----------------------------------------------------------

void configure_emulated_devices(const EmulatedDeviceConfig& config) {
    // Thrown before anything changes, so the old configuration stays in force. Zero is allowed and
    // stands for a machine without a device.
    if (config.device_count < 0) throw std::invalid_argument("emulated device count must not be negative");
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices = config;
    // Keeps the current ordinal usable: with device 3 selected and two devices configured, it
    // returns to 0. Existing allocations are not affected.
    if (memory().current_device >= config.device_count) memory().current_device = 0;
}

EmulatedDeviceConfig emulated_devices() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().devices;
}

void set_emulated_optix_library(EmulatedOptixLibrary library) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().optix_library = library;
}

void set_emulated_optix_cache_defaults(const EmulatedOptixCacheDefaults& defaults) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().cache_defaults = defaults;
}

EmulatedCopyBytes emulated_copy_bytes() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Running totals that reset_emulated_platform does not clear, so to measure one operation take
    // the difference of two readings.
    return state().copied;
}

EmulatedPlatformState emulated_platform_state() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().live;
}

// Restores the configuration and disarms any failure. Allocations, streams and their live counts
// are kept, because callers may still hold those handles and must be able to free them.
void reset_emulated_platform() {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto& s = state();
    s.devices = EmulatedDeviceConfig{};
    s.optix_library = EmulatedOptixLibrary::present;
    s.cache_defaults = EmulatedOptixCacheDefaults{};
    s.failure_armed = false;
    s.failure_call.clear();
    s.failure_status = 0;
    s.failure_skip = 0;
    memory().current_device = 0;
}

}  // namespace vorn::optix::platform
