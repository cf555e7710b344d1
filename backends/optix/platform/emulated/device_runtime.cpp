// Emulated CUDA runtime: one device whose memory is host memory. Every copy
// must stay inside one live allocation, as the real device would demand.
#include "backends/optix/platform/device_runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vorn::optix::platform {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<const char*, std::size_t> allocations;  // base -> size
    std::size_t live_bytes = 0;
    bool failure_armed = false;
    std::string failure_step;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Throws when an injected failure matches this step (and disarms it).
void consume_injected_failure(const char* step) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.failure_armed && (r.failure_step.empty() || r.failure_step == step)) {
        r.failure_armed = false;
        lock.unlock();
        raise_cuda_error(step, "injected failure");
    }
}

// The whole range [p, p + bytes) must lie in one live allocation.
bool inside_allocation(const void* p, std::size_t bytes) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const char* c = static_cast<const char*>(p);
    auto it = r.allocations.upper_bound(c);
    if (it == r.allocations.begin()) return false;
    --it;
    const std::size_t offset = static_cast<std::size_t>(c - it->first);
    return offset <= it->second && bytes <= it->second - offset;
}

}  // namespace

void raise_cuda_error(const char* step, const char* error_string) {
    throw std::runtime_error(std::string("CUDA: ") + step + " - " + error_string);
}

bool is_emulated() { return true; }

int device_count() { return 1; }

DeviceProperties device_properties(int device) {
    if (device != 0) raise_cuda_error("cudaGetDeviceProperties", "invalid device ordinal");
    DeviceProperties p;
    p.name = "VORN emulated CUDA device";
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    p.total_global_memory = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
    p.compute_major = 8;
    p.compute_minor = 0;
    return p;
}

void* device_alloc(std::size_t bytes, const char* step) {
    consume_injected_failure(step);
    // Zero-byte requests still get a distinct address, as cudaMalloc's callers expect.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) raise_cuda_error(step, "out of memory");
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.allocations[static_cast<const char*>(p)] = bytes;
    r.live_bytes += bytes;
    return p;
}

void device_free(void* pointer) noexcept {
    if (pointer == nullptr) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.allocations.find(static_cast<const char*>(pointer));
    if (it == r.allocations.end()) return;  // not ours: never free foreign memory
    r.live_bytes -= it->second;
    r.allocations.erase(it);
    std::free(pointer);
}

void copy_host_to_device(void* device_dst, const void* host_src, std::size_t bytes, const char* step) {
    consume_injected_failure(step);
    if (bytes == 0) return;
    if (!inside_allocation(device_dst, bytes) || host_src == nullptr) raise_cuda_error(step, "invalid argument");
    std::memcpy(device_dst, host_src, bytes);
}

void copy_device_to_host(void* host_dst, const void* device_src, std::size_t bytes, const char* step) {
    consume_injected_failure(step);
    if (bytes == 0) return;
    if (!inside_allocation(device_src, bytes) || host_dst == nullptr) raise_cuda_error(step, "invalid argument");
    std::memcpy(host_dst, device_src, bytes);
}

void synchronize(const char* step) { consume_injected_failure(step); }

void emulated_before_launch(const char* step) { consume_injected_failure(step); }

void inject_failure(const std::string& step) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.failure_armed = true;
    r.failure_step = step;
}

std::size_t live_device_bytes() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live_bytes;
}

}  // namespace vorn::optix::platform
