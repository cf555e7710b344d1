#version 460
// Irradiance on the faces of every scene element in one band, step for step
// as core/transport/element_hemisphere.h: cosine-weighted rays that see only
// the first surface (its thermal emission in the longwave, the sky and sun it
// reflects once in the shortwave) or the sky, plus the direct sun behind a
// shadow test; in a repetitive scene from the point's place in the tile and
// through the tile's walls. One work group per element; its 64 invocations
// share the samples of each block and sum them in a fixed order, so reruns
// (and any split of the blocks over submissions) give the same bits.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "common_subset.glsl"
#include "../../../core/physics/subset/vector.glsl"
#include "../../../core/physics/subset/periodic_cell.glsl"
#include "../../../core/physics/subset/pcg32.glsl"
#include "../../../core/physics/subset/splitmix64.glsl"
#include "../../../core/physics/subset/element_sampling.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "energy_balance_layout.glsl"

const float kRayOffset = 1e-4;  // along the face normal
const float kRayTnear = 1e-4;
const float kRayTfar = 1e30;
const float kInvPi = 0.31830987;
const float kStefanBoltzmann = 5.670374419e-8;

shared float top_sums[64];
shared float bottom_sums[64];

// Thermal radiance of element p: its temperature (the host puts the
// material's where none is given) and emissivity.
float element_thermal_radiance(int p) {
    const float temperature = temperatures[p];
    if (!(temperature > 0.0)) return 0.0;
    return emissivities[p] * kStefanBoltzmann * temperature * temperature * temperature * temperature * kInvPi;
}

// The periodic tile the rays go on through.
int media_repetitions() { return pc.repetitions > 0 && pc.cell_x > 0.0 && pc.cell_y > 0.0 ? pc.repetitions : 0; }
float media_cell_x() { return pc.cell_x; }
float media_cell_y() { return pc.cell_y; }
float media_top_z() { return pc.top_z; }
#include "periodic_wall_ahead.glsl"

// The world primitive a ray met.
struct Hit {
    int primitive;
};

bool closest_hit_within(vec3 origin, vec3 d, float t_near, float t_far, out Hit h) {
    rayQueryEXT q;
    rayQueryInitializeEXT(q, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, t_near, d, t_far);
    while (rayQueryProceedEXT(q)) {
    }
    if (rayQueryGetIntersectionTypeEXT(q, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    h.primitive = committed_world_primitive(q);
    return true;
}
#include "periodic_surface.glsl"

// One face's share of one sample: the hemisphere ray about the face normal n
// from point p (the radiance arriving against it), and the direct sun when
// the face sees it. The shadow ray of the element the ray hits and the
// face's own are traced at one place, and the samples' faces call this from
// one: lavapipe compiles a whole traversal at each place a query proceeds.
float face_sample(vec3 p, vec3 n, float u_phi, float u_r) {
    const float w = kPi / float(pc.n_samples);
    const vec3 d = cosine_hemisphere_direction(n, u_phi, u_r);
    const vec3 o = vec3(p.x + kRayOffset * n.x, p.y + kRayOffset * n.y, p.z + kRayOffset * n.z);
    const float e = sun_irradiance[0];
    float radiance = 0.0;
    bool hit_lit_test = false;  // the sun the hit element reflects waits for its shadow ray
    vec3 middle = o;
    float hit_sun = 0.0;
    Hit hit;
    if (!closest_hit_through_walls(o, d, kRayTnear, kRayTfar, hit)) {
        radiance = sky_radiance[0];  // the host passes the longwave sky in longwave runs
    } else if (pc.band_type == 1) {
        radiance = element_thermal_radiance(hit.primitive);
    } else {
        const float a = albedos[hit.primitive];
        if (a > 0.0) {
            radiance = a * sky_radiance[0];
            if (pc.has_sun > 0.0 && e > 0.0) {
                // The hit element is lit or not as a whole: the shadow test is
                // made at its centroid, on the side that faces the sun.
                const EnergyBalancePrimitive h = primitives[hit.primitive];
                const vec3 hn = h.normal.xyz;
                const float c = dot3(hn, pc.sun_direction);
                if (abs(c) > 0.0) {
                    const float side = c > 0.0 ? kRayOffset : -kRayOffset;
                    // At its place in the tile, for an element that crosses a wall.
                    middle = point_in_tile(vec3((h.a.x + h.b.x + h.c.x) / 3.0 + side * hn.x,
                                                (h.a.y + h.b.y + h.c.y) / 3.0 + side * hn.y,
                                                (h.a.z + h.b.z + h.c.z) / 3.0 + side * hn.z));
                    hit_lit_test = true;
                    hit_sun = a * kInvPi * e * abs(c);
                }
            }
        }
    }
    const float c = dot3(pc.sun_direction, n);
    const bool face_lit_test = pc.band_type == 0 && pc.has_sun > 0.0 && e > 0.0 && c > 0.0;
    float value = 0.0;
    // Shadow ray 0 for the hit element, 1 for the face.
    VORN_DONT_UNROLL for (int k = 0; k < 2; ++k) {
        if (k == 1) value = w * radiance;
        if (!(k == 0 ? hit_lit_test : face_lit_test)) continue;
        if (sun_occluded(k == 0 ? middle : o, pc.sun_direction)) continue;
        if (k == 0) {
            radiance += hit_sun;
        } else {
            value += c * e / float(pc.n_samples);
        }
    }
    return value;
}

void main() {
    const uint p = group_primitive();
    if (p >= pc.end_primitive) return;  // the whole group leaves together
    const uint lane = gl_LocalInvocationID.x;
    // Elements that bound an optical medium are no surfaces of their own: they keep 0.
    const bool surface = primitive_medium[p] < 0;
    const EnergyBalancePrimitive e = primitives[p];
    const vec3 n = e.normal.xyz;
    const uint end_block = submission_block_end();
    for (uint k = pc.first_block; k < end_block; ++k) {
        float top = 0.0, bottom = 0.0;
        const int end = min(int(k + 1u) * kSampleBlock, pc.n_samples);
        for (int i = int(k) * kSampleBlock + int(lane); surface && i < end; i += 64) {
            uint64_t state, increment;
            pcg32_seed(state, increment, element_sample_seed(int64_t(p), i), 1ul);
            const float u1 = pcg32_next_float(state, increment);
            const float u2 = pcg32_next_float(state, increment);
            // The rays leave from the point's place in the tile.
            const vec3 x = point_in_tile(triangle_point(e.a.xyz, e.b.xyz, e.c.xyz, u1, u2));
            // The front face, then the back one: one call of face_sample.
            VORN_DONT_UNROLL for (int face = 0; face < (pc.two_sided != 0u ? 2 : 1); ++face) {
                const float u_phi = pcg32_next_float(state, increment);
                const float u_r = pcg32_next_float(state, increment);
                const float value = face_sample(x, face == 0 ? n : vec3(-n.x, -n.y, -n.z), u_phi, u_r);
                if (face == 0) {
                    top += value;
                } else {
                    bottom += value;
                }
            }
        }
        top_sums[lane] = top;
        bottom_sums[lane] = bottom;
        barrier();
        // A fixed tree: the same bits whatever order the invocations ran in.
        for (uint half_width = 32u; half_width > 0u; half_width >>= 1u) {
            if (lane < half_width) {
                top_sums[lane] += top_sums[lane + half_width];
                bottom_sums[lane] += bottom_sums[lane + half_width];
            }
            barrier();
        }
        if (lane == 0u) {
            out_top[p] = running_sum(out_top[p], k, top_sums[0]);
            if (pc.two_sided != 0u) out_bottom[p] = running_sum(out_bottom[p], k, bottom_sums[0]);
        }
        barrier();  // the next block's sums go where this one's were read
    }
}
