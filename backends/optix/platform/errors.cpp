// Error forms shared by the real and emulated runtimes.
#include <stdexcept>
#include <string>

#include "backends/optix/platform/device_runtime.h"

namespace vorn::optix::platform {

void raise_cuda_error(const char* step, const char* error_string) {
    throw std::runtime_error(std::string("CUDA: ") + step + " - " + error_string);
}

void check_cuda(CudaStatus status, const char* step) {
    if (status != kCudaSuccess) raise_cuda_error(step, cuda_error_string(status));
}

}  // namespace vorn::optix::platform
