// Photons entering the scene from the sun or the sky: where they start, which
// way they travel and the power they carry. Each photon is seeded from its own
// index, so a photon is the same whatever thread or chunk emits it.
//
// Repetitive scenes launch through the measurement plane of one periodic
// tile; any other scene launches through the faces of its bounding box. With
// irradiance in W m^-2 per band and lengths in metres, weight x weight_factor
// is the photon's power in W, and the photons of a run together carry the
// power the sources deliver through the launch surface.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/box_photons.h"
#include "core/physics/constants.h"
#include "core/physics/hd.h"
#include "core/physics/pcg32.h"
#include "core/physics/shading_frame.h"
#include "core/physics/sky.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

// What emission reads of a scene's light settings and geometry summary.
// Spectral offsets below 0 mean "not set"; reads beyond the spectral table
// give 0 rather than touching memory past it.
struct PhotonSources {
    Vec3 sun_direction{0.0f, 0.0f, 0.0f};  // from the scene towards the sun, as the scene stores it
    int32_t sun_offset = -1;               // sun irradiance of band b at spectral[sun_offset + b]
    int32_t sky_offset = -1;               // plain sky radiance of band b at spectral[sky_offset + b]
    int32_t directional_sky_offset = -1;   // 16 x 32 radiance table per band
    int32_t parametric_sky_offset = -1;    // 10 coefficients per band
    Vec3 parametric_sky_sun{0.0f, 0.0f, 1.0f};
    const float* spectral = nullptr;
    int64_t spectral_count = 0;
    int32_t repetitions = 0;  // > 0 with both cell sizes > 0: a periodic scene
    float cell_x = 0.0f, cell_y = 0.0f;
    float measurement_plane = 0.0f;
    Vec3 box_lo{0.0f, 0.0f, 0.0f}, box_hi{0.0f, 0.0f, 0.0f};  // world bounds of a bounded scene
};

struct PhotonLaunch {
    Vec3 origin{0.0f, 0.0f, 0.0f};
    Vec3 direction{0.0f, 0.0f, -1.0f};  // unit
    double weight_factor = 0.0;          // share of the launch area over the probability of the source
    bool from_sun = false;
    bool repetitive = false;
    int32_t repetitions = 0;  // most periodic-wall crossings the photon may make
};

// Height above the measurement plane at which photons start, the same offset
// as outside a box face.
inline constexpr float kPhotonLaunchOffset = kPhotonStartOffset;

VORN_HD inline bool photon_sky_present(const PhotonSources& s) {
    return s.sky_offset >= 0 || s.directional_sky_offset >= 0 || s.parametric_sky_offset >= 0;
}

VORN_HD inline bool photon_scene_repetitive(const PhotonSources& s) {
    return s.repetitions > 0 && s.cell_x > 0.0f && s.cell_y > 0.0f;
}

// values_per_band values of every band from `offset` on fit in the table.
VORN_HD inline bool spectral_block_fits(const PhotonSources& s, int64_t offset, int64_t values_per_band, int32_t band) {
    return offset >= 0 && band >= 0 && s.spectral != nullptr &&
           offset + values_per_band * (static_cast<int64_t>(band) + 1) <= s.spectral_count;
}

VORN_HD inline float sun_irradiance(const PhotonSources& s, int32_t band) {
    return spectral_block_fits(s, s.sun_offset, 1, band) ? s.spectral[s.sun_offset + band] : 0.0f;
}

// Radiance of the sky seen along v (unit, from the scene towards the sky):
// the first set of the tabulated, parametric and plain skies. Below the
// horizon the tabulated sky is dark while the parametric and plain skies
// keep their values, exactly as an escaping camera path sees them, so forward
// and backward runs light a scene alike.
VORN_HD inline float photon_sky_radiance(const PhotonSources& s, Vec3 v, int32_t band) {
    if (s.directional_sky_offset >= 0) {
        if (!spectral_block_fits(s, s.directional_sky_offset, kSkyTableValuesPerBand, band)) return 0.0f;
        return sky_table_radiance(s.spectral, s.directional_sky_offset, v, band);
    }
    if (s.parametric_sky_offset >= 0) {
        if (!spectral_block_fits(s, s.parametric_sky_offset, kParametricSkyValuesPerBand, band)) return 0.0f;
        return parametric_sky_radiance(s.spectral, s.parametric_sky_offset, s.parametric_sky_sun, v, band);
    }
    if (s.sky_offset >= 0 && spectral_block_fits(s, s.sky_offset, 1, band)) return s.spectral[s.sky_offset + band];
    return 0.0f;
}

// The same point of a periodic axis of length `period`, in [0, period).
VORN_HD inline float wrap_into_period(float a, float period) {
    float r = fmodf(a, period);
    if (r < 0.0f) r += period;
    // -tiny + period rounds to period, which is the tile's origin again.
    return r >= period ? 0.0f : r;
}

// Distance along a ray to the tile wall it travels towards on one axis.
VORN_HD inline float distance_to_wall_ahead(float a, float d, float period) {
    if (d < 0.0f) return a / -d;
    if (d > 0.0f) return (period - a) / d;
    return 1e30f;
}

// Start of a photon that crosses the measurement plane P of the periodic
// tile at (x, y) travelling along d (d.z < 0): on the line through that point,
// kPhotonLaunchOffset above the plane, moved by whole tiles into the tile,
// where the run's periodic walls take it back to (x, y). Started outside the
// tile, it would meet the tile's walls from outside and be wrapped away.
// Walls nearer than 1e-4 along a ray are not taken, so a start that close to
// the wall ahead moves a little further back along its line.
VORN_HD inline Vec3 periodic_plane_launch(const PhotonSources& s, float x, float y, Vec3 d) {
    const float dz = fmaxf(fabsf(d.z), 1e-3f);  // grazing draws stay near
    float back = kPhotonLaunchOffset / dz;
    Vec3 o{0.0f, 0.0f, 0.0f};
    for (int attempt = 0; attempt < 2; ++attempt) {
        o = {wrap_into_period(x - d.x * back, s.cell_x), wrap_into_period(y - d.y * back, s.cell_y),
             s.measurement_plane + back * dz};
        if (fminf(distance_to_wall_ahead(o.x, d.x, s.cell_x), distance_to_wall_ahead(o.y, d.y, s.cell_y)) >= 2e-4f) {
            break;
        }
        back += 5e-4f;
    }
    return o;
}

// Creates photon `index` of a run whose grid spans W by H (area_per_photon =
// W * H / photons of the run; a periodic tile is the grid). Seeds `rng`,
// which the caller keeps drawing from along the path, and writes num_bands
// weights. False when nothing is emitted: then nothing is to be traced or
// booked for this index.
VORN_HD inline bool emit_photon(const PhotonSources& s, uint64_t index, double area_per_photon, float prob_sun,
                                int32_t num_bands, Pcg32& rng, PhotonLaunch& photon, double* weights) {
    rng.seed(index + 1000003ull, 7919ull * index + 1ull);
    // The stored direction need not be a unit vector; weights need its cosine.
    const Vec3 to_sun = normalize(s.sun_direction);
    if (!(fabsf(to_sun.z) >= 0.01f) || num_bands <= 0) return false;
    for (int32_t b = 0; b < num_bands; ++b) weights[b] = 0.0;
    photon.repetitive = photon_scene_repetitive(s);
    photon.repetitions = s.repetitions;
    const bool sky = photon_sky_present(s);
    // A probability outside [0, 1] means always or never; the draw may round
    // to 1, which must not pick the sky when the sun is certain.
    const float p_sun = sky ? fminf(fmaxf(prob_sun, 0.0f), 1.0f) : 1.0f;
    const float u_source = sky ? rng.next_float() : 0.0f;
    photon.from_sun = !sky || p_sun >= 1.0f || p_sun > u_source;

    if (photon.from_sun) {
        if (!(to_sun.z > 0.0f) || !(prob_sun > 0.0f)) return false;
        const Vec3 d = -to_sun;
        photon.direction = d;
        float factor;
        if (photon.repetitive) {
            const float u1 = rng.next_float(), u2 = rng.next_float();
            photon.origin = periodic_plane_launch(s, u1 * s.cell_x, u2 * s.cell_y, d);
            factor = to_sun.z;
        } else {
            const float u_face = rng.next_float(), u_a = rng.next_float(), u_b = rng.next_float();
            const BoxPhoton launch = sun_photon_launch_point(s.box_lo, s.box_hi, d, u_face, u_a, u_b);
            photon.origin = launch.position;
            factor = launch.area_ratio;
        }
        for (int32_t b = 0; b < num_bands; ++b) {
            weights[b] = static_cast<double>(sun_irradiance(s, b)) * static_cast<double>(factor);
        }
        photon.weight_factor = area_per_photon / static_cast<double>(p_sun);
        return true;
    }

    Vec3 d;
    float factor;
    if (photon.repetitive) {
        const float u_a = rng.next_float(), u_b = rng.next_float();
        d = -cosine_hemisphere_sample(u_a, u_b);
        const float u3 = rng.next_float(), u4 = rng.next_float();
        photon.origin = periodic_plane_launch(s, u3 * s.cell_x, u4 * s.cell_y, d);
        factor = kPi;
    } else {
        float u[5];
        for (int k = 0; k < 5; ++k) u[k] = rng.next_float();
        const BoxPhoton launch = sample_box_surface_photon(s.box_lo, s.box_hi, u[0], u[1], u[2], u[3], u[4]);
        photon.origin = launch.position;
        d = launch.direction;
        factor = kPi * launch.area_ratio;
    }
    photon.direction = d;
    for (int32_t b = 0; b < num_bands; ++b) {
        weights[b] = static_cast<double>(photon_sky_radiance(s, -d, b)) * static_cast<double>(factor);
    }
    photon.weight_factor = area_per_photon / static_cast<double>(1.0f - p_sun);
    return true;
}

}  // namespace vorn::physics
