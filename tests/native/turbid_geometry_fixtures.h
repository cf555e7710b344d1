// Small closed triangle meshes shared by the Turbid geometry tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::test {

struct Mesh {
    std::vector<float> vertices;           // x, y, z per vertex
    std::vector<std::uint32_t> triangles;  // three indices per triangle

    std::uint64_t vertex_count() const { return vertices.size() / 3; }
    std::uint64_t triangle_count() const { return triangles.size() / 3; }

    // Appends `other`, its indices moved past this mesh's vertices.
    Mesh& append(const Mesh& other) {
        const auto base = static_cast<std::uint32_t>(vertex_count());
        vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
        for (std::uint32_t index : other.triangles) triangles.push_back(index + base);
        return *this;
    }
    // Every triangle wound the other way.
    Mesh flipped() const {
        Mesh m = *this;
        for (std::size_t t = 0; t < m.triangles.size(); t += 3) std::swap(m.triangles[t + 1], m.triangles[t + 2]);
        return m;
    }
};

// Corner tetrahedron (0,0,0), (1,0,0), (0,1,0), (0,0,1), wound outward.
inline Mesh corner_tetrahedron() { return {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}}; }

// Axis-aligned cube [lo, hi]^3 wound outward; vertex i = x + 2y + 4z.
inline Mesh cube(float lo, float hi) {
    Mesh m;
    for (int i = 0; i < 8; ++i) {
        m.vertices.insert(m.vertices.end(), {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo});
    }
    m.triangles = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 5, 0, 5, 4,
                   2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    return m;
}

// Octahedron with vertices at +-1 on each axis, wound outward.
inline Mesh octahedron() {
    return {{1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1},
            {0, 2, 4, 1, 4, 2, 0, 4, 3, 1, 3, 4, 0, 5, 2, 1, 2, 5, 0, 3, 5, 1, 5, 3}};
}

}  // namespace vorn::test
