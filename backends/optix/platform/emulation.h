// Controls of the emulated platform (no GPU, no driver): the device the
// emulation presents, the state of the driver's OptiX library, and counters
// of live platform objects. Tests drive these; the real build has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::optix::platform {

struct EmulatedDeviceConfig {
    int device_count = 1;
    std::string name = "VORN emulated CUDA device";
    // A modest fixed size, so that results never depend on the host's memory.
    std::size_t memory_bytes = std::size_t(4) << 30;
    int compute_major = 8;
    int compute_minor = 6;
};

// What the driver's OptiX library looks like to the table load.
enum class EmulatedOptixLibrary { present, missing, entry_missing };

struct EmulatedOptixCacheDefaults {
    bool enabled = false;
    std::string location;
    std::size_t low_water_mark = std::size_t(1) << 30;
    std::size_t high_water_mark = std::size_t(1) << 31;
};

struct EmulatedPlatformState {
    std::size_t live_allocations = 0;
    std::size_t live_bytes = 0;
    std::size_t live_streams = 0;
    std::size_t live_device_contexts = 0;
    std::size_t live_modules = 0;
    std::size_t live_program_groups = 0;
    std::size_t live_pipelines = 0;
    std::size_t loaded_driver_modules = 0;
};

// Bytes every copy between host and device has moved since the process
// started (synchronous and stream copies alike); a benchmark's traffic is
// the difference over its run.
struct EmulatedCopyBytes {
    std::uint64_t host_to_device = 0;
    std::uint64_t device_to_host = 0;
};
EmulatedCopyBytes emulated_copy_bytes();

void configure_emulated_devices(const EmulatedDeviceConfig& config);
EmulatedDeviceConfig emulated_devices();
void set_emulated_optix_library(EmulatedOptixLibrary library);
void set_emulated_optix_cache_defaults(const EmulatedOptixCacheDefaults& defaults);
EmulatedPlatformState emulated_platform_state();
// Back to the defaults above, with no failure armed. Live objects stay.
void reset_emulated_platform();
// Sends a message through the log callback of every live device context, as
// the OptiX library does from its own threads.
void emulated_optix_log(unsigned level, const std::string& tag, const std::string& message);
// Why the last launch that ran programs failed (a trace through a freed or
// stale traversable, a record index outside the binding table, ...); empty
// after a successful one.
std::string emulated_last_launch_failure();

// How many rays of SBT offset (ray type) 0 .. kCountedRayTypes - 1 the
// emulated optixTrace has traced since the process started; a benchmark's
// count of path segments is the difference over its run.
inline constexpr unsigned kCountedRayTypes = 4;
std::uint64_t emulated_trace_count(unsigned ray_sbt_offset);

}  // namespace vorn::optix::platform
