// Turbid leaf candidates: the record a candidate generator fills, and one
// candidate (scrambled Sobol position in the owner's world box,
// closed-boundary inside test, de Wit leaf normal) from the arithmetic of
// physics/subset/turbid_candidate.glsl, the text device generators run too,
// so that they reproduce the host generator index for index. Header-only
// and free of allocation and exceptions.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>

#include "core/physics/hd.h"
#include "core/physics/turbid_candidate.h"
#include "core/physics/vec3.h"

namespace vorn {

enum class TurbidCandidateStatus : std::uint32_t {
    rejected = 0,              // outside the closed boundary
    accepted = 1,              // inside, unit leaf normal drawn
    leaf_angle_exhausted = 2,  // inside, leaf-angle transform out of attempts
};

struct TurbidCandidate {
    float x = 0, y = 0, z = 0;     // world position
    float nx = 0, ny = 0, nz = 1;  // world leaf normal
    std::uint32_t index = 0;       // candidate index in the owner's stream
    std::uint32_t status = 0;      // TurbidCandidateStatus
};
static_assert(sizeof(TurbidCandidate) == 32, "TurbidCandidate layout");
static_assert(offsetof(TurbidCandidate, nx) == 12 && offsetof(TurbidCandidate, index) == 24 &&
                  offsetof(TurbidCandidate, status) == 28,
              "TurbidCandidate layout");

// Fills `count` records from a device generator's output arrays: positions
// and normals four floats per candidate (the fourth is padding), then the
// indices and statuses.
inline void unpack_turbid_candidates(const float* positions, const float* normals, const std::uint32_t* indices,
                                     const std::uint32_t* statuses, TurbidCandidate* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        TurbidCandidate& c = out[i];
        c.x = positions[4 * i];
        c.y = positions[4 * i + 1];
        c.z = positions[4 * i + 2];
        c.nx = normals[4 * i];
        c.ny = normals[4 * i + 1];
        c.nz = normals[4 * i + 2];
        c.index = indices[i];
        c.status = statuses[i];
    }
}

// What a generator reads of one owner. Triangles are world-space, three
// (x, y, z, 0) vertices per triangle.
struct TurbidGeneratorOwner {
    const float* triangles = nullptr;
    std::uint32_t triangle_count = 0;
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    std::uint32_t stream_key = 0;
    std::uint8_t leaf_angle_distribution = 0;  // LeafAngleDistribution code
    std::int8_t closed_orientation = 1;
};

namespace turbid_sampling {

using physics::closed_boundary_encloses;
using physics::closed_boundary_solid_angle;
using physics::cordic_sine_q30;
using physics::hash32;
using physics::lad_cumulative_q32;
using physics::scramble_sobol_value;
using physics::sobol_value;
using physics::turbid_candidate_coordinate;
using physics::turbid_candidate_normal;
using physics::unit_interval;
using physics::Vec3;

// Closed-boundary test by the summed solid angle of the world triangles; a
// point within about 1e-6 of a triangle counts as inside. Single precision.
VORN_HD inline bool inside_closed_boundary(const float* triangles, std::uint32_t triangle_count,
                                           std::int8_t orientation, const float p[3]) {
    const Vec3 point{p[0], p[1], p[2]};
    float sum = 0.0f;
    for (std::uint32_t t = 0; t < triangle_count; ++t) {
        const float* q0 = triangles + 12 * std::size_t{t};
        const float* q1 = q0 + 4;
        const float* q2 = q0 + 8;
        bool on_surface = false;
        const float angle = closed_boundary_solid_angle(Vec3{q0[0], q0[1], q0[2]}, Vec3{q1[0], q1[1], q1[2]},
                                                        Vec3{q2[0], q2[1], q2[2]}, point, on_surface);
        if (on_surface) return true;
        sum += angle;
    }
    return closed_boundary_encloses(sum, orientation);
}

// Candidate k of an owner: a pure function of the owner and k.
VORN_HD inline TurbidCandidate make_candidate(const TurbidGeneratorOwner& owner, std::uint32_t k) {
    TurbidCandidate c;
    float p[3];
    for (std::uint32_t axis = 0; axis < 3; ++axis)
        p[axis] = turbid_candidate_coordinate(k, owner.stream_key, axis, owner.bounds_min[axis], owner.bounds_max[axis]);
    c.x = p[0];
    c.y = p[1];
    c.z = p[2];
    c.index = k;
    if (inside_closed_boundary(owner.triangles, owner.triangle_count, owner.closed_orientation, p)) {
        const Vec3 n = turbid_candidate_normal(owner.leaf_angle_distribution, k, owner.stream_key);
        c.nx = n.x;
        c.ny = n.y;
        c.nz = n.z;
        c.status = static_cast<std::uint32_t>(TurbidCandidateStatus::accepted);
    }
    return c;
}

}  // namespace turbid_sampling
}  // namespace vorn
