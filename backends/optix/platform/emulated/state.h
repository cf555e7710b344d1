// State shared by the emulated runtime, driver and OptiX table: one lock,
// the device configuration, the armed failure and the live-object counters.
#pragma once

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
    EmulatedPlatformState live;
};

PlatformState& state();

// True (once) when the armed failure names `call` or `step`; `status` then
// holds the code to report, `generic` when the test gave none.
bool take_injected_failure(const char* call, const char* step, int generic, int* status);

}  // namespace vorn::optix::platform::emulated
