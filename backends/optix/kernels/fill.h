#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::optix::kernels {

// Sets `count` words of device memory to `value`.
void fill_u32(std::uint32_t* device_dst, std::size_t count, std::uint32_t value);

}  // namespace vorn::optix::kernels
