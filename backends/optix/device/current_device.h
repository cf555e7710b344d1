// Keeps the calling thread's current CUDA device across a scope that selects
// another one (a temporary context for a device query): the device current
// at construction is made current again at destruction, on every path.
#pragma once

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix {

class CurrentDeviceRestore {
public:
    CurrentDeviceRestore() { known_ = platform::cuda_get_device(&device_) == platform::kCudaSuccess; }
    // Nothing is known to restore when the query failed; a failed restore
    // has no one to report to.
    ~CurrentDeviceRestore() {
        if (known_) (void)platform::cuda_set_device(device_);
    }
    CurrentDeviceRestore(const CurrentDeviceRestore&) = delete;
    CurrentDeviceRestore& operator=(const CurrentDeviceRestore&) = delete;

private:
    int device_ = 0;
    bool known_ = false;
};

}  // namespace vorn::optix
