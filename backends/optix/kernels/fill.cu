// Fills a device buffer of 32-bit words; used to clear device buffers.
#include "backends/optix/kernels/fill.h"

#include "backends/optix/platform/launch.h"

namespace vorn::optix::kernels {
namespace {

struct FillU32 {
    std::uint32_t* dst;
    std::uint32_t value;
    VORN_HD void operator()(std::size_t i) const { dst[i] = value; }
};

}  // namespace

void fill_u32(std::uint32_t* device_dst, std::size_t count, std::uint32_t value) {
    platform::launch_1d(count, FillU32{device_dst, value}, "fill_u32");
}

}  // namespace vorn::optix::kernels
