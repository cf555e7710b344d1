/*
 * Computes an order of triangle indices that tends to put triangles close in space close together
 * in the list. Centroids are bounded by a box, quantised to 1024 cells per axis, interleaved into
 * Morton codes and sorted. The mesh is untouched; entry i of the result is the source index of the
 * i-th triangle.
 */
#include "backends/vulkan/triangle_order.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vorn::vulkan {

namespace {

// The low 10 bits of x spread to every third bit.
std::uint32_t spread_bits(std::uint32_t x) {
    // For example, 5 (binary 101) becomes 65, with bits 0 and 6 set.
    x &= 0x3ffu;
    x = (x | (x << 16)) & 0x030000ffu;
    x = (x | (x << 8)) & 0x0300f00fu;
    x = (x | (x << 4)) & 0x030c30c3u;
    x = (x | (x << 2)) & 0x09249249u;
    return x;
}

// Cell 0 .. 1023 of value v on [lo, lo + extent]; non-finite values go to 0.
std::uint32_t cell(float v, float lo, float extent) {
    const float s = extent > 0.0f ? (v - lo) / extent * 1023.0f : 0.0f;
    // The negated test also catches NaN, which fails every comparison and must not reach the
    // integer cast.
    if (!(s > 0.0f)) return 0;
    return s >= 1023.0f ? 1023u : static_cast<std::uint32_t>(s);
}

}  // namespace

std::vector<std::uint32_t> spatial_triangle_order(const scene::SceneMesh& mesh) {
    const std::size_t n = mesh.triangles.size();
    std::vector<physics::Vec3> centroids(n);
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t t = 0; t < n; ++t) {
        const scene::TriangleIndices& tri = mesh.triangles[t];
        const physics::Vec3 a = mesh.vertices[static_cast<std::size_t>(tri.v0)];
        const physics::Vec3 b = mesh.vertices[static_cast<std::size_t>(tri.v1)];
        const physics::Vec3 c = mesh.vertices[static_cast<std::size_t>(tri.v2)];
        const physics::Vec3 m{(a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f, (a.z + b.z + c.z) / 3.0f};
        centroids[t] = m;
        const float xyz[3] = {m.x, m.y, m.z};
        for (int k = 0; k < 3; ++k) {
            // An infinite bound would collapse every finite centroid on this axis into cell 0.
            if (!std::isfinite(xyz[k])) continue;
            lo[k] = std::min(lo[k], xyz[k]);
            hi[k] = std::max(hi[k], xyz[k]);
        }
    }
    std::vector<std::uint32_t> code(n);
    for (std::size_t t = 0; t < n; ++t) {
        const physics::Vec3 m = centroids[t];
        // x takes bits 0, 3, 6 and so on, y the next and z the one after: cells 5, 1, 0 give 65 |
        // 2 = 67.
        code[t] = spread_bits(cell(m.x, lo[0], hi[0] - lo[0])) | (spread_bits(cell(m.y, lo[1], hi[1] - lo[1])) << 1) |
                  (spread_bits(cell(m.z, lo[2], hi[2] - lo[2])) << 2);
    }
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Stability keeps triangles with equal codes in source order, so the result is reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return code[a] < code[b]; });
    return order;
}

}  // namespace vorn::vulkan
