// The CUDA module's Turbid sampler entry: the shared sampler run with the
// candidates of the kernel turbidSamplingCandidates, which a program file
// (turbid_sampling.ptx in the module's program directory) provides and the
// driver loads for the one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "backends/optix/platform/driver_api.h"
#include "core/turbid/sampler.h"

namespace vorn {
class OptiXContext;
}

namespace vorn::optix {

// The program of one sampler call: the module is unloaded when this ends,
// the unload result ignored. Loading failures throw the texts that name the
// file and leave nothing loaded.
class TurbidSamplingModule {
public:
    TurbidSamplingModule(platform::CudaStream stream, const std::string& ptx_path);
    ~TurbidSamplingModule();
    TurbidSamplingModule(const TurbidSamplingModule&) = delete;
    TurbidSamplingModule& operator=(const TurbidSamplingModule&) = delete;

    platform::CudaStream stream() const { return stream_; }
    platform::CuFunction kernel() const { return kernel_; }

private:
    platform::CudaStream stream_ = nullptr;
    platform::CuModule module_ = nullptr;
    platform::CuFunction kernel_ = nullptr;
};

// A failed driver step becomes "OptiX CUDA Turbid sampling: <label> failed
// (<name>: <text>)", "unknown" for a name or text the driver does not give.
void check_turbid_sampling_step(platform::CuResult result, const char* label);

// Fills batch[j] with candidate first_index + j of the owner's stream, j <
// count, by one launch on the module's stream; the device buffers of the
// batch are freed on every path.
void launch_turbid_sampling(const TurbidSamplingModule& module, const TurbidOwnerPlan& owner,
                            std::uint32_t first_index, TurbidCandidate* batch, std::size_t count);

// The shared sampler under the identity {optix, "optix.cuda.turbid_sampling",
// native}; the program file is read and loaded anew for each call.
TurbidSamplePool sample_turbid_candidates_optix(const OptiXContext& context, const std::string& ptx_path,
                                                const TurbidDomainView& view);

}  // namespace vorn::optix
