// One LiDAR pulse through surfaces and optical media, as steps over a tracer:
// the trace of a beam sample (its surface hit and, per range bin, the media
// it crossed), the echoes that sample leaves in the pulse's raw waveform, and
// the first-hit return of direct mode. No random numbers: every pulse is a
// fixed function of the scene and its beam samples.
//
// The steps are the text of subset/lidar_steps.glsl, which the Vulkan
// shaders run as well; here they run as members of LidarSteps, whose hooks
// read the scene, the tracer and the caller's buffers. The entry points
// below are what the runs call. The tracer is a MediaTracer of
// media_path.h. Failures of the containing-media query come back as bits of
// the transport error word, never as exceptions.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/lidar_beam.h"
#include "core/physics/lidar_echo.h"
#include "core/physics/lidar_pulse.h"
#include "core/transport/backward_path.h"
#include "core/transport/early_stop.h"
#include "core/transport/media_path.h"
#include "core/transport/surface_shading.h"

namespace vorn::transport {

inline constexpr float kLidarRayTnear = physics::kLidarRayTnear;
inline constexpr float kLidarRayTfar = physics::kLidarRayTfar;
inline constexpr float kLidarBoundaryStep = physics::kLidarBoundaryStep;
inline constexpr int kMaxLidarBeamSteps = physics::kMaxLidarBeamSteps;
inline constexpr float kLidarGrazingCosine = physics::kLidarGrazingCosine;

// What a LiDAR run reads of the scene, and its range axis.
struct LidarTraceScene {
    ShadingView shading;
    MediaPathScene media;  // only the medium records and the material-to-medium map are read
    bool any_media = false;
    float min_range = 0.0f;
    float max_range = 0.0f;
    float range_resolution = 0.0f;
    int32_t num_bins = 0;
    int32_t num_wavelengths = 0;
    // The periodic tile of a repetitive scene (repetitions 0: none) and the
    // scene's highest point.
    int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;
};

// Per range bin of one beam sample, caller-owned and zero on entry:
// echo_extinction is the echo optical depth of the media inside the bin per
// metre of range (the bin's depth over its width), where an echo's depth
// counts out and back: leaves once, since the return retraces the gaps it
// went out through; a homogeneous medium (fog, water) twice. Each medium adds
// in proportion to the part of the bin it fills, so the depth summed up to a
// bin edge is exact wherever the medium boundaries fall. backscatter is the
// volume backscatter coefficient per wavelength, bin-major, averaged over the
// bin the same way. [first, end) bounds the bins a trace touched.
struct LidarBeamBins {
    float* echo_extinction = nullptr;  // num_bins
    float* backscatter = nullptr;      // num_bins x num_wavelengths
    int32_t first = 0;
    int32_t end = 0;
};

// The radiance-like backscatter factor of a built-in Surface at a hit for
// band `band`, seen at |cos| `cosine`: reflectance / pi x cosine for the
// diffuse models (the face's own reflectance for a diffuse transmitter,
// rho0 for RPV); 0 for water, other materials and invalid closures.
VORN_HD inline float lidar_surface_response(const ShadingView& view, const scene::SceneMaterial& material,
                                            const SurfaceHit& hit, int32_t band, float cosine) {
    if (!scene::builtin_surface_material(material) || !(cosine > 0.0f)) return 0.0f;
    ShadingQuery q = detail::hit_query(hit, physics::SurfaceFootprint{});
    q.band = band;
    q.wavelength = band_wavelength(view, band);
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(view, material, q);
    if (!c.valid) return 0.0f;
    return physics::lidar_closure_response(scene::material_surface_kind(material), c.reflectance,
                                           c.back_reflectance, c.rpv_rho0, q.back_face, cosine);
}

// Reflectance of one face of a leaf material in band `band`, without a hit.
VORN_HD inline float lidar_material_reflectance(const ShadingView& view, const scene::SceneMaterial& material,
                                                int32_t band, bool back_face) {
    if (!scene::builtin_surface_material(material)) return 0.0f;
    ShadingQuery q;
    q.band = band;
    q.wavelength = band_wavelength(view, band);
    q.back_face = back_face;
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(view, material, q);
    return c.valid ? c.side_reflectance : 0.0f;
}

namespace lidar_steps {

// The text calls the formulas of the physics by their own names.
using namespace ::vorn::physics;

// The LiDAR steps of subset/lidar_steps.glsl over a MediaTracer: the text's
// hooks are members forwarding to the tracer, the scene's tables and the
// caller's scratch (`bins`, nullptr in direct mode) and raw waveform.
template <class Tracer>
struct LidarSteps {
    using Hit = SurfaceHit;

    const LidarTraceScene& k;
    const Tracer& tracer;
    LidarBeamBins* bins;
    float* waveform;

    VORN_HD bool lidar_any_media() const { return k.any_media; }
    VORN_HD float lidar_min_range() const { return k.min_range; }
    VORN_HD float lidar_max_range() const { return k.max_range; }
    VORN_HD float lidar_range_resolution() const { return k.range_resolution; }
    VORN_HD int32_t lidar_num_bins() const { return k.num_bins; }
    VORN_HD int32_t lidar_num_wavelengths() const { return k.num_wavelengths; }

    VORN_HD bool closest_surface(Vec3 o, Vec3 d, float t_near, Hit& h) const {
        h = surface_on_boundary(k.media, tracer, tracer.closest_hit(o, d, t_near, kLidarRayTfar), d);
        return h.hit != 0;
    }
    VORN_HD int32_t medium_of_material(int32_t material) const {
        return transport::medium_of_material(k.media, material);
    }
    VORN_HD int32_t media_repetitions() const { return k.repetitions; }
    VORN_HD float media_cell_x() const { return k.cell_x; }
    VORN_HD float media_cell_y() const { return k.cell_y; }
    VORN_HD float media_top_z() const { return k.top_z; }
    VORN_HD PeriodicWall wall_ahead(Vec3 o, Vec3 d, int crossings) const {
        return transport::wall_ahead(k, o, d, crossings);
    }
    VORN_HD float surface_response(const Hit& h, int32_t band, float cosine) const {
        const scene::SceneMaterial* material = k.shading.materials.at(h.material);
        return material != nullptr ? lidar_surface_response(k.shading, *material, h, band, cosine) : 0.0f;
    }

    VORN_HD uint32_t containing_media(Vec3 point, Vec3 d, float t_near, ActiveMediumList& list) const {
        return tracer.containing_media(point, d, t_near, list);
    }
    VORN_HD bool cross_medium_boundaries(ActiveMediumList& list, const Hit& h, int32_t boundary, Vec3 d) const {
        return transport::cross_medium_boundaries(k.media, tracer, list, h, boundary, d, kLidarBoundaryStep);
    }
    VORN_HD float medium_extinction(int32_t medium, float dz) const {
        const OpticalTurbidMedium* rec = medium_record(k.media, medium);
        return rec != nullptr ? projection_lookup(*rec, dz) : 0.0f;
    }
    // Asked only of a medium whose extinction is positive, so it has a record.
    VORN_HD const OpticalTurbidMedium& record_of(int32_t m) const { return *medium_record(k.media, m); }
    VORN_HD bool is_homogeneous(int32_t m) const { return transport::is_homogeneous(record_of(m)); }
    VORN_HD int32_t medium_leaf_material(int32_t m) const {
        const int32_t material = record_of(m).material_id;
        return k.shading.materials.at(material) != nullptr ? material : -1;
    }
    VORN_HD int32_t medium_leaf_angle_type(int32_t m) const { return record_of(m).leaf_angle_type; }
    VORN_HD float medium_leaf_area_density(int32_t m) const { return record_of(m).leaf_area_density; }
    VORN_HD float leaf_reflectance(int32_t material, bool back_face, int32_t band) const {
        return lidar_material_reflectance(k.shading, *k.shading.materials.at(material), band, back_face);
    }

    VORN_HD float bin_extinction(int32_t bin) const { return bins->echo_extinction[bin]; }
    VORN_HD void add_bin_extinction(int32_t bin, float v) const { bins->echo_extinction[bin] += v; }
    VORN_HD float& backscatter_at(int32_t bin, int32_t band) const {
        return bins->backscatter[bin * static_cast<int64_t>(k.num_wavelengths) + band];
    }
    VORN_HD float bin_backscatter(int32_t bin, int32_t band) const { return backscatter_at(bin, band); }
    VORN_HD void add_bin_backscatter(int32_t bin, int32_t band, float v) const { backscatter_at(bin, band) += v; }
    VORN_HD void clear_bin(int32_t bin) const {
        bins->echo_extinction[bin] = 0.0f;
        for (int32_t i = 0; i < k.num_wavelengths; ++i) backscatter_at(bin, i) = 0.0f;
    }
    VORN_HD int32_t bins_first() const { return bins->first; }
    VORN_HD int32_t bins_end() const { return bins->end; }
    VORN_HD void set_bins_span(int32_t first, int32_t end) const {
        bins->first = first;
        bins->end = end;
    }
    VORN_HD void add_waveform(int32_t bin, int32_t band, float v) const {
        waveform[bin * static_cast<int64_t>(k.num_wavelengths) + band] += v;
    }

#define VORN_LIDAR_MEDIA
#include "core/transport/subset/lidar_steps.glsl"
#undef VORN_LIDAR_MEDIA
};

}  // namespace lidar_steps

// Beam samples [first, end) of one pulse of waveform mode from o about the
// unit axis n (offsets x, y in the unit disc, weights summing to 1), traced
// in order, their echoes added to the pulse's raw waveform `raw` (num_bins x
// num_wavelengths); a pulse traced in several such ranges, in order, sums
// exactly as in one. `bins` is zero on entry and left so. `stop()` is asked
// before each sample (early_stop.h); when it says so the rest is left
// untraced. The transport error bits of the first sample that could not be
// traced, else 0.
template <class Tracer, class Stop>
VORN_HD uint32_t trace_lidar_pulse(const LidarTraceScene& k, const Tracer& tracer, physics::Vec3 o, physics::Vec3 n,
                                   float tan_half_angle, const float* offsets, const float* weights, int32_t first,
                                   int32_t end, float pulse_energy, float sensor_area, LidarBeamBins& bins,
                                   float* raw, const Stop& stop) {
    lidar_steps::LidarSteps<Tracer> steps{k, tracer, &bins, raw};
    for (int32_t i = first; i < end; ++i) {
        if (stop()) return 0;
        const physics::Vec3 d =
            physics::lidar_beam_sample_direction(n, tan_half_angle, offsets[2 * i], offsets[2 * i + 1]);
        const uint32_t failure = steps.trace_lidar_beam_echoes(o, d, weights[i], pulse_energy, sensor_area);
        if (failure != 0) return failure;
    }
    return 0;
}

// The first return of direct mode.
struct LidarFirstReturn {
    bool valid = false;
    physics::Vec3 position{};
    float intensity = 0.0f;
    float range = 0.0f;
};

// Direct mode: the first surface along the pulse axis, media ignored (their
// boundaries are passed through and they do not attenuate), band 0 only.
// Every surface in the range window gives a return, also of intensity 0.
template <class Tracer>
VORN_HD LidarFirstReturn lidar_first_return(const LidarTraceScene& k, const Tracer& tracer, physics::Vec3 o,
                                            physics::Vec3 d, float pulse_energy, float sensor_area) {
    lidar_steps::LidarSteps<Tracer> steps{k, tracer, nullptr, nullptr};
    LidarFirstReturn out;
    out.valid = steps.lidar_first_return(o, d, pulse_energy, sensor_area, out.position, out.intensity, out.range);
    return out;
}

}  // namespace vorn::transport
