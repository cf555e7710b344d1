// The last step of a leaf radiative-transfer run on the device: the rays of
// each sample and band were added into float64 sums by many launch
// indices; this kernel weights each sum as the CPU module weights a
// sample's rays and adds it to the direct sun the outputs already hold.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::optix::kernels {

// For each of the `values` band-sample pairs: top[i] = share of the upper
// sum + top[i], bottom[i] likewise, the shares those of
// transport::leaf_rrt_hemisphere_share over `rays` rays. `sums`: the
// run's ray sums (LeafRaySums layout) on the device.
void finish_leaf_rrt_sums(float* top, float* bottom, std::uint64_t sums, std::size_t values, std::int32_t rays);

}  // namespace vorn::optix::kernels
