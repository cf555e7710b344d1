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
constexpr float kPhotonLaunchOffset = kPhotonStartOffset;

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

// Creates photon `index` of a run whose grid spans W by H (area_per_photon =
// W * H / photons of the run; a periodic tile is the grid). Seeds `rng`,
// which the caller keeps drawing from along the path, and writes num_bands
// weights. False when nothing is emitted: then nothing is to be traced or
// booked for this index.
VORN_HD inline bool emit_photon(const PhotonSources& s, uint64_t index, double area_per_photon, float prob_sun,
                                int32_t num_bands, Pcg32& rng, PhotonLaunch& photon, double* weights) {
    PhotonLaunchScene scene;
    scene.sun_direction = s.sun_direction;
    scene.box_lo = s.box_lo;
    scene.box_hi = s.box_hi;
    scene.cell_x = s.cell_x;
    scene.cell_y = s.cell_y;
    scene.measurement_plane = s.measurement_plane;
    scene.repetitions = s.repetitions;
    scene.sky = photon_sky_present(s);
    PhotonLaunchGeometry g;
    if (!photon_launch(scene, index, prob_sun, num_bands, rng.state, rng.increment, g)) return false;
    photon.origin = g.origin;
    photon.direction = g.direction;
    photon.from_sun = g.from_sun;
    photon.repetitive = g.repetitive;
    photon.repetitions = s.repetitions;
    for (int32_t b = 0; b < num_bands; ++b) {
        const float value = g.from_sun ? sun_irradiance(s, b) : photon_sky_radiance(s, -g.direction, b);
        weights[b] = static_cast<double>(value) * static_cast<double>(g.factor);
    }
    photon.weight_factor = area_per_photon / static_cast<double>(g.from_sun ? g.p_sun : 1.0f - g.p_sun);
    return true;
}

}  // namespace vorn::physics
