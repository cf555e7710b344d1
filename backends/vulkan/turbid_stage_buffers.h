// Grow-only scratch of the static-physiology and energy-balance stages, kept
// by the scene manager from a stage's first run (slots grow with
// ensure_buffer_capacity; their contents carry nothing from one run to the
// next).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "backends/vulkan/buffer.h"

namespace vorn::vulkan {

// 0 the owner records, 1 to 5 the owners' co2, relative humidity, pressure,
// oxygen and vapour pressure, 6 the formulation each owner was solved with.
struct TurbidPhysiologyBufferSet {
    static constexpr std::size_t kSlots = 7;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// 0 the owner records, 1 and 9 per-sample working values, 2 and 3 the
// longwave irradiance of each face, 6 and 7 the source's sunlit and shaded
// temperatures, 8 the instances' longwave radiance, 10 the largest change
// of a step and 11 whether every sample converged; 4 and 5 unused.
struct TurbidEnergyBalanceBufferSet {
    static constexpr std::size_t kSlots = 12;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

}  // namespace vorn::vulkan
