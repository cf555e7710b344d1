// One LiDAR pulse through surfaces and optical media, as steps over a tracer:
// the trace of a beam sample (its surface hit and, per range bin, the media
// it crossed), the echoes that sample leaves in the pulse's raw waveform, and
// the first-hit return of direct mode. No random numbers: every pulse is a
// fixed function of the scene and its beam samples.
//
// The tracer is a MediaTracer of media_path.h. Failures of the
// containing-media query come back as bits of the transport error word,
// never as exceptions.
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

struct LidarBeamTrace {
    bool hit = false;  // a reflecting surface was reached
    SurfaceHit surface{};
    float range = 0.0f;  // path length to the surface, metres
    uint32_t failure = 0;
};

// The radiance-like backscatter factor of a built-in Surface at a hit for
// band `band`, seen at |cos| `cosine`: reflectance / pi x cosine for the
// diffuse models (the face's own reflectance for a diffuse transmitter,
// rho0 for RPV); 0 for water, other materials and invalid closures.
VORN_HD inline float lidar_surface_response(const ShadingView& view, const scene::SceneMaterial& material,
                                            const SurfaceHit& hit, int32_t band, float cosine) {
    if (!detail::builtin_surface(material) || !(cosine > 0.0f)) return 0.0f;
    ShadingQuery q = detail::hit_query(hit, physics::SurfaceFootprint{});
    q.band = band;
    q.wavelength = band_wavelength(view, band);
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(view, material, q);
    if (!c.valid) return 0.0f;
    return physics::lidar_closure_response(physics::surface_closure_kind(material.surface_id), c.reflectance,
                                           c.back_reflectance, c.rpv_rho0, q.back_face, cosine);
}

// Reflectance of one face of a leaf material in band `band`, without a hit.
VORN_HD inline float lidar_material_reflectance(const ShadingView& view, const scene::SceneMaterial& material,
                                                int32_t band, bool back_face) {
    if (!detail::builtin_surface(material)) return 0.0f;
    ShadingQuery q;
    q.band = band;
    q.wavelength = band_wavelength(view, band);
    q.back_face = back_face;
    const physics::ResolvedSurfaceClosure c = resolve_surface_closure(view, material, q);
    return c.valid ? c.side_reflectance : 0.0f;
}

namespace detail {

// Adds the active media over path lengths [a, b) (clipped to the range
// window) to the bins, each bin by the share of it that [a, b) covers.
VORN_HD inline void accumulate_lidar_media(const LidarTraceScene& k, const physics::ActiveMediumList& active,
                                           physics::Vec3 d, float a, float b, LidarBeamBins& bins) {
    a = fmaxf(a, k.min_range);
    b = fminf(b, k.max_range);
    if (!(a < b) || active.count == 0) return;
    const float u0 = physics::lidar_bin_coordinate(a, k.min_range, k.range_resolution);
    const float u1 = physics::lidar_bin_coordinate(b, k.min_range, k.range_resolution);
    const int32_t k0 = physics::lidar_bin_span_first(u0, k.num_bins);
    const int32_t k1 = physics::lidar_bin_span_end(u1, k.num_bins);
    if (k0 >= k1) return;
    const int64_t w_count = k.num_wavelengths;
    for (int j = 0; j < active.count; ++j) {
        const physics::OpticalTurbidMedium* rec = medium_record(k.media, active.medium[j]);
        if (rec == nullptr) continue;
        const float sigma = physics::projection_lookup(*rec, d.z);
        if (!(sigma > 0.0f)) continue;
        const bool homogeneous = is_homogeneous(*rec);
        const float echo = homogeneous ? sigma + sigma : sigma;
        for (int32_t bin = k0; bin < k1; ++bin)
            bins.echo_extinction[bin] += echo * physics::lidar_bin_overlap_fraction(bin, u0, u1);
        bins.first = k0 < bins.first ? k0 : bins.first;
        bins.end = k1 > bins.end ? k1 : bins.end;
        // A homogeneous medium holds no leaves: it only attenuates.
        const scene::SceneMaterial* leaf = homogeneous ? nullptr : k.shading.materials.at(rec->material_id);
        if (leaf == nullptr) continue;
        const float phase = physics::lidar_leaf_backscatter_phase(rec->leaf_angle_type, fabsf(d.z));
        for (int32_t i = 0; i < k.num_wavelengths; ++i) {
            const float gamma = physics::lidar_leaf_backscatter_coefficient(
                phase, rec->leaf_area_density, lidar_material_reflectance(k.shading, *leaf, i, false),
                lidar_material_reflectance(k.shading, *leaf, i, true));
            if (gamma == 0.0f) continue;
            for (int32_t bin = k0; bin < k1; ++bin)
                bins.backscatter[bin * w_count + i] += gamma * physics::lidar_bin_overlap_fraction(bin, u0, u1);
        }
    }
}

}  // namespace detail

// Traces one beam sample from o along unit d. Without media: the closest
// hit. With media: from boundary to boundary, adding the media it is inside
// to the bins, until a surface (not a medium boundary), the end of the range
// window, nothing more ahead, a ninth overlapping medium or the step limit.
template <class Tracer>
VORN_HD LidarBeamTrace trace_lidar_beam_sample(const LidarTraceScene& k, const Tracer& tracer, physics::Vec3 o,
                                               physics::Vec3 d, LidarBeamBins& bins) {
    LidarBeamTrace r;
    if (!k.any_media) {
        const SurfaceHit h = tracer.closest_hit(o, d, kLidarRayTnear, kLidarRayTfar);
        if (h.hit != 0) {
            r.hit = true;
            r.surface = h;
            r.range = physics::length(h.position - o);
        }
        return r;
    }
    physics::ActiveMediumList active;
    r.failure = tracer.containing_media(o, d, 0.0f, active);
    if (r.failure != 0) return r;
    float s = 0.0f;
    // The media are counted from the last boundary on, not from p, so the
    // short step past a boundary is not left out of the depth.
    float counted = 0.0f;
    physics::Vec3 p = o;
    for (int step = 0; step < kMaxLidarBeamSteps; ++step) {
        const SurfaceHit h =
            surface_on_boundary(k.media, tracer, tracer.closest_hit(p, d, kLidarRayTnear, kLidarRayTfar), d);
        if (h.hit == 0) return r;
        const int32_t boundary = medium_of_material(k.media, h.material);
        const float w = s + h.t;
        if (w > k.max_range) {
            detail::accumulate_lidar_media(k, active, d, counted, k.max_range, bins);
            return r;
        }
        detail::accumulate_lidar_media(k, active, d, counted, w, bins);
        counted = w;
        if (boundary < 0) {
            r.hit = true;
            r.surface = h;
            r.range = w;
            return r;
        }
        if (!cross_medium_boundaries(k.media, tracer, active, h, boundary, d, kLidarBoundaryStep)) return r;
        p = h.position + d * kLidarBoundaryStep;
        s = w + kLidarBoundaryStep;
    }
    return r;
}

// Echoes of one traced beam sample of weight `weight` into the pulse's raw
// waveform (num_bins x num_wavelengths): the surface echo, attenuated by the
// echo optical depth of everything the sample crossed (the trace stops at the
// surface, so its own bin holds only media in front of it), and the volume
// echoes of the bins the sample crossed, each attenuated by the depth to the
// middle of the media in its bin.
VORN_HD inline void add_lidar_beam_echoes(const LidarTraceScene& k, const LidarBeamTrace& r,
                                          const LidarBeamBins& bins, physics::Vec3 d, float weight,
                                          float pulse_energy, float sensor_area, float* waveform) {
    const float res = k.range_resolution;
    const int64_t w_count = k.num_wavelengths;
    if (r.hit) {
        const int32_t n = physics::lidar_range_bin(r.range, k.min_range, k.max_range, res, k.num_bins);
        const float cosine = fabsf(dot(d, r.surface.normal));
        const scene::SceneMaterial* material = k.shading.materials.at(r.surface.material);
        if (n >= 0 && cosine >= kLidarGrazingCosine && material != nullptr) {
            float transmittance = 1.0f;
            if (k.any_media) {
                // Bins outside [first, end) hold zero and would add nothing.
                float tau = 0.0f;
                const int32_t last = n < bins.end ? n + 1 : bins.end;
                for (int32_t j = bins.first; j < last; ++j) tau += res * bins.echo_extinction[j];
                transmittance = expf(-fmaxf(0.0f, tau));
            }
            for (int32_t i = 0; i < k.num_wavelengths; ++i) {
                const float q = lidar_surface_response(k.shading, *material, r.surface, i, cosine);
                const float value = physics::lidar_surface_echo(sensor_area, r.range, weight, pulse_energy, q,
                                                                transmittance);
                if (value > 0.0f) waveform[n * w_count + i] += value;
            }
        }
    }
    if (!k.any_media) return;
    float tau = 0.0f;
    for (int32_t bin = bins.first; bin < bins.end; ++bin) {
        const float e = bins.echo_extinction[bin];
        if (e > 0.0f) {
            const float t = expf(-(tau + 0.5f * e * res));
            const float factor = physics::lidar_volume_echo_factor(
                t, weight, pulse_energy, sensor_area, res, physics::lidar_bin_centre_range(bin, k.min_range, res));
            if (factor > 0.0f) {
                for (int32_t i = 0; i < k.num_wavelengths; ++i) {
                    const float v = factor * bins.backscatter[bin * w_count + i];
                    if (v > 0.0f) waveform[bin * w_count + i] += v;
                }
            }
        }
        tau += e * res;
    }
}

// Sets the bins a trace touched back to zero.
VORN_HD inline void clear_lidar_beam_bins(const LidarTraceScene& k, LidarBeamBins& bins) {
    const int64_t w_count = k.num_wavelengths;
    for (int32_t bin = bins.first; bin < bins.end; ++bin) {
        bins.echo_extinction[bin] = 0.0f;
        for (int64_t i = 0; i < w_count; ++i) bins.backscatter[bin * w_count + i] = 0.0f;
    }
    bins.first = k.num_bins;
    bins.end = 0;
}

// Beam samples [first, end) of one pulse of waveform mode from o about the
// unit axis n (offsets x, y in the unit disc, weights summing to 1), traced
// in order, their echoes added to the pulse's raw waveform `raw` (num_bins x
// num_wavelengths); a pulse traced in several such ranges, in order, sums
// exactly as in one. `bins` is zero on entry and left so. `stop()` is asked
// before each sample (early_stop.h); when it says so the rest is left
// untraced. The
// transport error bits of the first sample that could not be traced, else 0.
template <class Tracer, class Stop>
VORN_HD uint32_t trace_lidar_pulse(const LidarTraceScene& k, const Tracer& tracer, physics::Vec3 o, physics::Vec3 n,
                                   float tan_half_angle, const float* offsets, const float* weights, int32_t first,
                                   int32_t end, float pulse_energy, float sensor_area, LidarBeamBins& bins,
                                   float* raw, const Stop& stop) {
    for (int32_t i = first; i < end; ++i) {
        if (stop()) return 0;
        const physics::Vec3 d =
            physics::lidar_beam_sample_direction(n, tan_half_angle, offsets[2 * i], offsets[2 * i + 1]);
        const LidarBeamTrace r = trace_lidar_beam_sample(k, tracer, o, d, bins);
        if (r.failure != 0) {
            clear_lidar_beam_bins(k, bins);
            return r.failure;
        }
        add_lidar_beam_echoes(k, r, bins, d, weights[i], pulse_energy, sensor_area, raw);
        clear_lidar_beam_bins(k, bins);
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
    LidarFirstReturn out;
    physics::Vec3 p = o;
    SurfaceHit h{};
    for (int step = 0;; ++step) {
        if (step == kMaxLidarBeamSteps) return out;
        h = surface_on_boundary(k.media, tracer, tracer.closest_hit(p, d, kLidarRayTnear, kLidarRayTfar), d);
        if (h.hit == 0) return out;
        if (medium_of_material(k.media, h.material) < 0) break;
        p = h.position + d * kLidarBoundaryStep;
    }
    const float r = physics::length(h.position - o);
    if (!(r >= k.min_range && r <= k.max_range)) return out;
    const scene::SceneMaterial* material = k.shading.materials.at(h.material);
    const float q = material != nullptr ? lidar_surface_response(k.shading, *material, h, 0, fabsf(dot(d, h.normal)))
                                        : 0.0f;
    out.valid = true;
    out.position = h.position;
    out.intensity = physics::lidar_first_return_intensity(q, pulse_energy, sensor_area, r);
    out.range = r;
    return out;
}

}  // namespace vorn::transport
