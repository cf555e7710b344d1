// The temporary device arrays of one kernel host call, freed however the
// call ends. Every CUDA status goes through the unit's own check, so a
// failure carries the unit's prefix and the step.
#pragma once

#include <cstddef>
#include <vector>

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix {

class DeviceScratch {
public:
    using Check = void (*)(platform::CudaStatus, const char* step);
    explicit DeviceScratch(Check check) : check_(check) {}
    DeviceScratch(const DeviceScratch&) = delete;
    DeviceScratch& operator=(const DeviceScratch&) = delete;
    ~DeviceScratch() {
        for (auto it = pointers_.rbegin(); it != pointers_.rend(); ++it) (void)platform::cuda_free(*it);
    }

    // `count` elements, at least one byte ("cudaMalloc").
    template <class T>
    T* allocate(std::size_t count, const char* step = "cudaMalloc") {
        void* p = nullptr;
        const std::size_t bytes = count * sizeof(T);
        check_(platform::cuda_malloc(&p, bytes > 0 ? bytes : 1), step);
        pointers_.push_back(p);
        return static_cast<T*>(p);
    }
    // A device copy of `host`.
    template <class T>
    T* upload(const std::vector<T>& host, const char* step) {
        T* p = allocate<T>(host.size());
        if (!host.empty())
            check_(platform::cuda_memcpy(p, host.data(), host.size() * sizeof(T), platform::CopyKind::host_to_device),
                   step);
        return p;
    }
    // `count` elements of `host` from `device`.
    template <class T>
    void download(std::vector<T>& host, const T* device, std::size_t count, const char* step) {
        host.resize(count);
        if (count > 0)
            check_(platform::cuda_memcpy(host.data(), device, count * sizeof(T), platform::CopyKind::device_to_host),
                   step);
    }
    void check(platform::CudaStatus status, const char* step) const { check_(status, step); }

private:
    Check check_;
    std::vector<void*> pointers_;
};

}  // namespace vorn::optix
