// The conformance tables of the shared formulas, evaluated by a device kernel.
#include "backends/optix/kernels/physics_conformance.h"

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/launch.h"

namespace vorn::optix::kernels {
namespace {

struct ConformanceRows {
    const physics::ConformanceInput* rows;
    physics::ConformanceOutput* results;
    VORN_HD void operator()(std::size_t i) const { results[i] = physics::evaluate_conformance_row(rows[i]); }
};

struct ProcessConformanceRows {
    const physics::ProcessConformanceInput* rows;
    physics::ProcessConformanceOutput* results;
    VORN_HD void operator()(std::size_t i) const { results[i] = physics::evaluate_process_conformance_row(rows[i]); }
};

// Device memory freed on every path.
struct DeviceBlock {
    void* pointer;
    ~DeviceBlock() { platform::device_free(pointer); }
};

// Uploads the rows, runs one launch index per row and downloads the results.
template <class Kernel, class Input, class Output>
void evaluate_rows(const Input* rows, std::size_t count, Output* results) {
    if (count == 0) return;
    const std::size_t in_bytes = count * sizeof(Input);
    const std::size_t out_bytes = count * sizeof(Output);
    DeviceBlock in{platform::device_alloc(in_bytes, "cudaMalloc(conformance rows)")};
    DeviceBlock out{platform::device_alloc(out_bytes, "cudaMalloc(conformance results)")};
    platform::copy_host_to_device(in.pointer, rows, in_bytes, "cudaMemcpy(conformance rows)");
    platform::launch_1d(count, Kernel{static_cast<const Input*>(in.pointer), static_cast<Output*>(out.pointer)},
                        "conformance");
    platform::copy_device_to_host(results, out.pointer, out_bytes, "cudaMemcpy(conformance results)");
}

}  // namespace

void evaluate_conformance_rows(const physics::ConformanceInput* rows, std::size_t count,
                               physics::ConformanceOutput* results) {
    evaluate_rows<ConformanceRows>(rows, count, results);
}

void evaluate_process_conformance_rows(const physics::ProcessConformanceInput* rows, std::size_t count,
                                       physics::ProcessConformanceOutput* results) {
    evaluate_rows<ProcessConformanceRows>(rows, count, results);
}

}  // namespace vorn::optix::kernels
