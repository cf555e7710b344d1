// The device object of _engine_cuda: one CUDA device, one stream, the OptiX
// function table and one OptiX device context with its optional disk cache.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/optix_api.h"

namespace vorn {

class OptiXContext {
public:
    // Constructed fully or not at all: a failure after the stream was created
    // destroys it before the error leaves.
    OptiXContext(std::int32_t device_id, const std::string& cache_location);
    ~OptiXContext();
    OptiXContext(const OptiXContext&) = delete;
    OptiXContext& operator=(const OptiXContext&) = delete;

    const std::string& device_name() const { return device_name_; }
    std::int64_t total_vram_mb() const { return static_cast<std::int64_t>(total_global_memory_ >> 20); }
    std::int64_t free_vram_mb() const;
    std::int32_t compute_capability_major() const { return compute_major_; }
    std::int32_t compute_capability_minor() const { return compute_minor_; }
    std::int32_t device_ordinal() const { return device_ordinal_; }

    bool cache_enabled() const;
    std::string cache_location() const;
    std::pair<std::uint64_t, std::uint64_t> cache_database_sizes() const;

    optix::platform::OptixDeviceContext device_context() const { return device_context_; }
    optix::platform::CudaStream stream() const { return stream_; }

private:
    void release() noexcept;

    optix::platform::OptixDeviceContext device_context_ = nullptr;
    optix::platform::CudaStream stream_ = nullptr;
    std::int32_t device_ordinal_ = 0;
    std::string device_name_;
    std::uint64_t total_global_memory_ = 0;
    std::int32_t compute_major_ = 0;
    std::int32_t compute_minor_ = 0;
};

namespace optix {

// The advice text for a failed OptiX initialisation result code.
const char* optix_init_advice(platform::OptixResult code);

// The OptiX log callback: levels 1 and 2 go to standard error as
// "[OptiX][" + tag + "] " + message; the others are dropped.
void optix_log_callback(unsigned int level, const char* tag, const char* message, void* data);

}  // namespace optix
}  // namespace vorn
