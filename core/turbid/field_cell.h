// The octree cells of a Turbid field: 32 orientation bins of weighted sums
// per cell, the cell's place in its owner's tree, and an owner's bounds.
#pragma once

#include <array>
#include <cstdint>

namespace vorn {

inline constexpr int kTurbidFieldBinCount = 32;

// Sums over the cell's samples whose normal falls in the bin; populated when
// its weight is above 0.
struct TurbidFieldBin {
    double weight = 0;
    double source_sum = 0;
    double direct_sum = 0;
    double diffuse_sum = 0;
    double source_square_sum = 0;
    std::uint64_t sample_count = 0;
};

struct TurbidFieldCell {
    std::uint64_t morton_code = 0;  // 0 for a root
    std::uint64_t path = 0;         // 3 bits per level, first level most significant
    std::int32_t parent_index = -1; // -1 for a root
    std::uint32_t owner_index = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
    std::uint8_t leaf = 0;
    std::array<TurbidFieldBin, kTurbidFieldBinCount> bins{};
};

struct TurbidFieldOwnerBounds {
    float min[3] = {0, 0, 0};
    float max[3] = {0, 0, 0};
};

}  // namespace vorn
