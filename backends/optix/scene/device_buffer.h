// An owned device buffer: null when absent, freed with its owner, reset to
// null when released. Uploads return a new buffer, so a caller stages
// replacements and swaps them in only when every step succeeded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix {

class DeviceBuffer {
public:
    DeviceBuffer() = default;
    // `bytes` of device memory (none for 0 bytes); the CUDA error names `label`.
    static DeviceBuffer allocate(std::size_t bytes, const char* label) {
        DeviceBuffer b;
        if (bytes == 0) return b;
        b.pointer_ = platform::device_alloc(bytes, label);
        b.bytes_ = bytes;
        return b;
    }
    // A device copy of `bytes` host bytes (none for 0 bytes).
    static DeviceBuffer upload(const void* host, std::size_t bytes, const char* alloc_label, const char* upload_label) {
        DeviceBuffer b = allocate(bytes, alloc_label);
        if (bytes > 0) platform::copy_host_to_device(b.pointer_, host, bytes, upload_label);
        return b;
    }
    // Takes ownership of `bytes` at `pointer`, which the caller allocated.
    static DeviceBuffer adopt(void* pointer, std::size_t bytes) {
        DeviceBuffer b;
        b.pointer_ = pointer;
        b.bytes_ = bytes;
        return b;
    }
    template <class T>
    static DeviceBuffer upload(const std::vector<T>& host, const char* alloc_label, const char* upload_label) {
        return upload(host.data(), host.size() * sizeof(T), alloc_label, upload_label);
    }

    DeviceBuffer(DeviceBuffer&& other) noexcept
        : pointer_(std::exchange(other.pointer_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
        if (this != &other) {
            release();
            pointer_ = std::exchange(other.pointer_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer() { release(); }

    void release() noexcept {
        platform::device_free(std::exchange(pointer_, nullptr));
        bytes_ = 0;
    }
    void* get() const { return pointer_; }
    std::uint64_t address() const { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer_)); }
    std::size_t bytes() const { return bytes_; }
    explicit operator bool() const { return pointer_ != nullptr; }

private:
    void* pointer_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace vorn::optix
