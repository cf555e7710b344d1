// What a hit program reads of its mesh behind the 32-byte record header of
// its hit record (the optical, energy-balance and microwave tables alike).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::optix {

struct HitGroupData {
    std::uint64_t vertices;   // float32 x, y, z per vertex
    std::uint64_t normals;    // the same per vertex; 0 without normals
    std::uint64_t texcoords;  // float32 u, v per vertex; 0 without texture coordinates
    std::uint64_t indices;    // uint32 triples per triangle
    std::int32_t material;
    std::uint32_t pad;
};
static_assert(sizeof(HitGroupData) == 40 && offsetof(HitGroupData, material) == 32);

}  // namespace vorn::optix
