// Weights the leaf run's float64 ray sums into its float32 irradiance.
#include "backends/optix/kernels/leaf_rrt_sums.h"

#include "backends/optix/platform/launch.h"
#include "backends/optix/programs/energy_balance_params.h"
#include "core/transport/leaf_rrt.h"

namespace vorn::optix::kernels {
namespace {

struct FinishLeafRrtSums {
    float* top;
    float* bottom;
    LeafRaySums sums;
    std::int32_t rays;
    VORN_HD void operator()(std::size_t i) const {
        // The outputs hold the direct sun; the CPU module adds it to the
        // hemisphere's share, and float addition commutes.
        top[i] = transport::leaf_rrt_hemisphere_share(sums.top[i], rays, sums.front[i]) + top[i];
        bottom[i] = transport::leaf_rrt_hemisphere_share(sums.bottom[i], rays, sums.back[i]) + bottom[i];
    }
};

}  // namespace

void finish_leaf_rrt_sums(float* top, float* bottom, std::uint64_t sums, std::size_t values, std::int32_t rays) {
    if (values == 0) return;
    platform::launch_1d(values, FinishLeafRrtSums{top, bottom, leaf_ray_sums(sums, static_cast<std::int64_t>(values)), rays},
                        "finish_leaf_rrt_sums");
}

}  // namespace vorn::optix::kernels
