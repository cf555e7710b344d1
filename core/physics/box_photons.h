// Launch points of photons entering the scene's bounding box, and the index of
// a regular-grid cell.
#pragma once

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/shading_frame.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

struct BoxPhoton {
    Vec3 position;
    Vec3 direction;
    float area_ratio;  // area the photons enter through over the top area
};

// Start of a photon that crosses a face at `at` travelling along d, whose
// inward normal is n: kPhotonStartOffset outside the face, on the photon's
// line, so it meets the face exactly at `at`. (Started straight out from
// `at`, it would cross the face's plane elsewhere and miss near the edges.)
// Grazing directions back off at most 1000 offsets.
inline constexpr float kPhotonStartOffset = 0.1f;

VORN_HD inline Vec3 face_photon_start(Vec3 at, Vec3 n, Vec3 d) {
    const float c = fmaxf(fabsf(dot(d, n)), 1e-3f);
    return at - d * (kPhotonStartOffset / c);
}

// Diffuse-sky photon entering through the top or one of the four sides, with a
// cosine-weighted direction about the face's inward normal.
VORN_HD inline BoxPhoton sample_box_surface_photon(Vec3 lo, Vec3 hi, float u_face, float u_a, float u_b, float u_r,
                                                   float u_phi) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float top = dx * dy;
    const float o = top + 2.0f * dz * dy;
    const float total = o + 2.0f * dz * dx;
    BoxPhoton p;
    p.area_ratio = top > 0.0f ? total / top : 0.0f;
    const float a = u_face * total;
    const float x_t = lo.x + dx * u_a;
    Vec3 at, inward;
    if (a < top || total <= 0.0f) {
        at = {x_t, lo.y + dy * u_b, hi.z};
        inward = {0.0f, 0.0f, -1.0f};
    } else {
        const float y_s = lo.y + dy * u_a;
        const float z_s = lo.z + dz * u_b;
        if (a < top + dz * dy) {
            at = {lo.x, y_s, z_s};
            inward = {1.0f, 0.0f, 0.0f};
        } else if (a < o) {
            at = {hi.x, y_s, z_s};
            inward = {-1.0f, 0.0f, 0.0f};
        } else if (a < o + dz * dx) {
            at = {x_t, lo.y, z_s};
            inward = {0.0f, 1.0f, 0.0f};
        } else {
            at = {x_t, hi.y, z_s};
            inward = {0.0f, -1.0f, 0.0f};
        }
    }
    const float r = sqrtf(u_r);
    const float phi = 2.0f * kPi * u_phi;
    const float lx = r * cosf(phi), ly = r * sinf(phi);
    const Vec3 local{lx, ly, sqrtf(fmaxf(0.0f, 1.0f - r * r))};
    p.direction = normalize(shading_frame(inward).to_world(local));
    p.position = face_photon_start(at, inward, p.direction);
    return p;
}

// Photon of the fixed travel direction d entering the box through a face it
// can reach, chosen in proportion to the faces' projected areas; the
// crossing point is uniform over the face.
VORN_HD inline BoxPhoton sun_photon_launch_point(Vec3 lo, Vec3 hi, Vec3 d, float u_face, float u_a, float u_b) {
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    const float p_top = dx * dy * fabsf(d.z);
    const float p_x = p_top + dy * dz * fabsf(d.x);
    const float total = p_x + dx * dz * fabsf(d.y);
    BoxPhoton p;
    p.area_ratio = dx * dy > 0.0f ? total / (dx * dy) : 0.0f;
    p.direction = d;
    const float a = u_face * total;
    const float x_t = lo.x + dx * u_a;
    if (a < p_top || total <= 0.0f) {
        p.position = face_photon_start({x_t, lo.y + dy * u_b, hi.z}, {0.0f, 0.0f, -1.0f}, d);
        return p;
    }
    const float z = lo.z + dz * u_b;
    if (a < p_x) {
        const bool east = d.x < 0.0f;
        p.position = face_photon_start({east ? hi.x : lo.x, lo.y + dy * u_a, z}, {east ? -1.0f : 1.0f, 0.0f, 0.0f}, d);
    } else {
        const bool north = d.y < 0.0f;
        p.position = face_photon_start({x_t, north ? hi.y : lo.y, z}, {0.0f, north ? -1.0f : 1.0f, 0.0f}, d);
    }
    return p;
}

// Cell of coordinate a among n equal cells of [0, extent]; a boundary belongs
// to the upper cell and the last boundary to the last cell. -1 when a lies
// outside the range (beyond a relative tolerance of 2^-20) or the grid is void.
VORN_HD inline int32_t grid_cell_index(float a, float extent, int32_t n) {
    if (n <= 0 || !(extent >= FLT_MIN) || !(extent <= FLT_MAX) || !isfinite(a)) return -1;
    const float tol = extent * 9.5367431640625e-7f;  // 2^-20
    if (a < -tol || a > extent + tol) return -1;
    const float d = fminf(fmaxf(a, 0.0f), extent);
    int32_t g = static_cast<int32_t>(d / extent * static_cast<float>(n));
    if (g > n - 1) g = n - 1;
    if (g > 0 && d < static_cast<float>(g) * extent / static_cast<float>(n)) return g - 1 > 0 ? g - 1 : 0;
    if (g < n - 1 && d == static_cast<float>(g + 1) * extent / static_cast<float>(n)) return g + 1;
    return g > 0 ? g : 0;
}

}  // namespace vorn::physics
