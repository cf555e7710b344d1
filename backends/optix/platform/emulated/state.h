// State shared by the emulated runtime, driver and OptiX table: one lock,
// the device configuration, the armed failure and the live-object counters.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "backends/optix/platform/emulation.h"

namespace vorn::optix::platform::emulated {

struct PlatformState {
    std::mutex mutex;
    EmulatedDeviceConfig devices;
    EmulatedOptixLibrary optix_library = EmulatedOptixLibrary::present;
    EmulatedOptixCacheDefaults cache_defaults;
    bool failure_armed = false;
    std::string failure_call;
    int failure_status = 0;
    int failure_skip = 0;  // matching calls to let pass before the failure
    EmulatedPlatformState live;
    EmulatedCopyBytes copied;
};

PlatformState& state();

// True (once) when the armed failure names `call` or `step`; `status` then
// holds the code to report, `generic` when the test gave none.
bool take_injected_failure(const char* call, const char* step, int generic, int* status);

// Whether [address, address + bytes) lies inside one live device allocation.
bool device_range_live(const void* address, std::size_t bytes);

// Called when the allocation [base, base + bytes) is freed: acceleration
// structures built into it are gone (acceleration.cpp).
void forget_acceleration_structures(const void* base, std::size_t bytes) noexcept;

// Held by every launch and acceleration-structure build: the emulated device
// runs one piece of work at a time, as one stream would.
std::mutex& device_work_mutex();

}  // namespace vorn::optix::platform::emulated
