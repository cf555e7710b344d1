// Completing a triangle hit inside a hit program, from the mesh's device
// buffers (HitGroupData) and what the device tells about the hit: world
// geometric normal through the instance's cofactor matrix, interpolated
// vertex normals, both turned against the ray, as the CPU module completes
// its hits (core/physics/hit_completion.h).
#pragma once

#include <cstdint>

#include "backends/optix/programs/device_api.h"
#include "backends/optix/programs/dialect.h"
#include "backends/optix/programs/hit_group_data.h"
#include "core/physics/hit_completion.h"
#include "core/physics/transform.h"

namespace vorn::optix {

struct CompletedHit {
    physics::Vec3 geometric_normal;
    physics::Vec3 shading_normal;
    bool back_face;
};

template <class T>
VORN_HD const T* device_array(std::uint64_t address) {
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(address));
}

// The same, for outputs a program writes (sums, films, states).
template <class T>
VORN_HD T* device_sums(std::uint64_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

VORN_HD inline physics::Vec3 vertex_at(const float* v, std::uint32_t i) {
    return {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
}

VORN_DEVICE_FN inline CompletedHit complete_current_hit(const HitGroupData& mesh) {
    float m[12];
    device::object_to_world(m);
    float cofactor[9];
    const float det_sign = physics::cofactor_matrix(m, cofactor);
    const std::uint32_t* tri = device_array<std::uint32_t>(mesh.indices) + 3 * device::primitive_index();
    const float* v = device_array<float>(mesh.vertices);
    const physics::Vec3 a = vertex_at(v, tri[0]), b = vertex_at(v, tri[1]), c = vertex_at(v, tri[2]);
    CompletedHit h;
    h.geometric_normal = physics::unit_or_up(physics::multiply3x3(cofactor, physics::cross(b - a, c - a)));
    h.shading_normal = h.geometric_normal;
    if (mesh.normals != 0) {
        const float* n = device_array<float>(mesh.normals);
        float u = 0.0f, w = 0.0f;
        device::triangle_barycentrics(u, w);
        h.shading_normal = physics::world_normal(
            cofactor, det_sign,
            physics::interpolate_vertex_normal(vertex_at(n, tri[0]), vertex_at(n, tri[1]), vertex_at(n, tri[2]), u, w));
    }
    h.back_face = physics::face_normals_to_ray(device::world_ray_direction(), h.geometric_normal, h.shading_normal);
    return h;
}

// The pointer two payload words carry (high word first).
template <class T>
VORN_DEVICE_FN inline T* payload_pointer() {
    const std::uint64_t p = (std::uint64_t{device::payload_0()} << 32) | device::payload_1();
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(p));
}

// Splits a pointer into the two payload words of a trace.
VORN_HD inline void pointer_payload(const void* p, unsigned& p0, unsigned& p1) {
    const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    p0 = static_cast<unsigned>(a >> 32);
    p1 = static_cast<unsigned>(a);
}

}  // namespace vorn::optix
