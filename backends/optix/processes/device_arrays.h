// The per-call device arrays of the process executors: a typed owned buffer
// of `count` elements whose allocation, copies and clearing test their CUDA
// call at once and throw std::runtime_error "<label>: <CUDA error string>".
// Each executor family names its calls with its own labels. An array is
// freed with its holder, so every exit path releases a call's arrays.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/scene/device_buffer.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::optix {

struct DeviceArrayLabels {
    const char* allocate;
    const char* upload;
    const char* zero;
    const char* download;
};

// The plant processes and the physiology workspace.
inline constexpr DeviceArrayLabels kProcessArrayLabels{"cudaMalloc", "cudaMemcpy H2D", "cudaMemset",
                                                       "cudaMemcpy D2H"};

[[noreturn]] inline void raise_device_array_error(const char* label, platform::CudaStatus status) {
    throw std::runtime_error(std::string(label) + ": " + platform::cuda_error_string(status));
}

template <class T>
class DeviceArray {
public:
    DeviceArray() = default;
    DeviceArray(std::size_t count, const DeviceArrayLabels& labels) : labels_(&labels), count_(count) {
        void* p = nullptr;
        const std::size_t bytes = count * sizeof(T);
        if (platform::CudaStatus s = platform::cuda_malloc(&p, bytes)) raise_device_array_error(labels.allocate, s);
        buffer_ = DeviceBuffer::adopt(p, bytes);
    }

    // Copies `count` elements from host memory.
    void upload(const T* host) {
        if (platform::CudaStatus s = platform::cuda_memcpy(buffer_.get(), host, count_ * sizeof(T),
                                                           platform::CopyKind::host_to_device)) {
            raise_device_array_error(labels_->upload, s);
        }
    }
    // Uploads `host` when given, else `count` zeros from a host array.
    void upload_or_zeros(const T* host) {
        if (host != nullptr) return upload(host);
        const std::vector<T> zeros(count_, T{});
        upload(zeros.data());
    }
    // As upload(host), or upload_or_zeros(nullptr), a piece at a time with a
    // look for Ctrl-C between the pieces: an array of hundreds of megabytes
    // must not keep it waiting. The bytes copied are the same.
    void upload_checked(const T* host) {
        const std::vector<T> zeros(host != nullptr ? 0 : std::min(kPiece, count_), T{});
        std::size_t first = 0;
        do {
            if (first > 0) runtime::check_interrupt();
            const std::size_t count = std::min(kPiece, count_ - first);
            const T* from = host != nullptr ? host + first : zeros.data();
            if (platform::CudaStatus s = platform::cuda_memcpy(get() + first, from, count * sizeof(T),
                                                               platform::CopyKind::host_to_device)) {
                raise_device_array_error(labels_->upload, s);
            }
            first += count;
        } while (first < count_);
    }
    void zero() {
        if (platform::CudaStatus s = platform::cuda_memset(buffer_.get(), 0, count_ * sizeof(T))) {
            raise_device_array_error(labels_->zero, s);
        }
    }
    // As zero(), a piece at a time with a look for Ctrl-C between the pieces.
    void zero_checked() {
        std::size_t first = 0;
        do {
            if (first > 0) runtime::check_interrupt();
            const std::size_t count = std::min(kPiece, count_ - first);
            if (platform::CudaStatus s = platform::cuda_memset(get() + first, 0, count * sizeof(T))) {
                raise_device_array_error(labels_->zero, s);
            }
            first += count;
        } while (first < count_);
    }
    // Copies `count` elements into host memory.
    void download(T* host) const {
        if (platform::CudaStatus s = platform::cuda_memcpy(host, buffer_.get(), count_ * sizeof(T),
                                                           platform::CopyKind::device_to_host)) {
            raise_device_array_error(labels_->download, s);
        }
    }
    // A new host vector of the `count` elements.
    std::vector<T> download() const {
        std::vector<T> host(count_);
        download(host.data());
        return host;
    }

    // As download(), a piece at a time with a look for Ctrl-C between the
    // pieces: a result of hundreds of megabytes must not keep it waiting.
    std::vector<T> download_checked() const {
        std::vector<T> host;
        runtime::assign_zeros_checked(host, count_);
        for (std::size_t first = 0; first < count_; first += kPiece) {
            const std::size_t count = std::min(kPiece, count_ - first);
            if (platform::CudaStatus s = platform::cuda_memcpy(host.data() + first, get() + first, count * sizeof(T),
                                                               platform::CopyKind::device_to_host)) {
                raise_device_array_error(labels_->download, s);
            }
            runtime::check_interrupt();
        }
        return host;
    }

    T* get() const { return static_cast<T*>(buffer_.get()); }
    std::size_t size() const { return count_; }

private:
    // Elements of one piece of a checked copy: 16 MiB.
    static constexpr std::size_t kPiece = std::max<std::size_t>(1, (std::size_t{1} << 24) / sizeof(T));

    const DeviceArrayLabels* labels_ = &kProcessArrayLabels;
    std::size_t count_ = 0;
    DeviceBuffer buffer_;
};

using DeviceFloats = DeviceArray<float>;
using DeviceBytes = DeviceArray<std::uint8_t>;

}  // namespace vorn::optix
