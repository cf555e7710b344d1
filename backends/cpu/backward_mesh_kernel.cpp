#include "backends/cpu/backward_mesh_kernel.h"

#include <algorithm>
#include <cmath>

#include "backends/cpu/scene/ray_queries.h"
#include "core/physics/bsdf.h"
#include "core/physics/pcg32.h"
#include "core/physics/planck.h"
#include "core/physics/shading_frame.h"
#include "core/physics/sky.h"

namespace vorn::embree {

namespace {

using backend::accumulate_band_contribution;
using backend::PathSample;
using physics::Vec3;
using transport::FluorescenceSource;
using transport::ShadingQuery;

constexpr float kSunDiscCosine = physics::kSunConeCosine;
constexpr double kThroughputCutoff = static_cast<double>(backend::kThroughputCutoff);

bool builtin_scatterer(const scene::SceneMaterial& m) {
    return m.type == scene::kMaterialBuiltinSurface &&
           physics::surface_closure_kind(m.surface_id) != physics::kSurfaceModelNone;
}

ShadingQuery hit_query(const SurfaceHit& hit, const physics::SurfaceFootprint& footprint) {
    ShadingQuery q;
    q.position[0] = hit.position.x, q.position[1] = hit.position.y, q.position[2] = hit.position.z;
    q.geometric_normal[0] = hit.geometric_normal.x, q.geometric_normal[1] = hit.geometric_normal.y;
    q.geometric_normal[2] = hit.geometric_normal.z;
    q.shading_normal[0] = hit.normal.x, q.shading_normal[1] = hit.normal.y, q.shading_normal[2] = hit.normal.z;
    q.texcoord[0] = hit.texcoord.u, q.texcoord[1] = hit.texcoord.v;
    if (footprint.valid) {
        q.du_dx = footprint.du_dx, q.dv_dx = footprint.dv_dx, q.du_dy = footprint.du_dy, q.dv_dy = footprint.dv_dy;
        q.dpdx_x = footprint.dpdx_x, q.dpdx_y = footprint.dpdx_y;
        q.dpdy_x = footprint.dpdy_x, q.dpdy_y = footprint.dpdy_y;
    }
    q.local_primitive = hit.primitive;
    q.global_primitive = hit.global_primitive;
    q.instance = hit.instance;
    q.material = hit.material;
    q.has_texcoords = hit.has_texcoord != 0;
    q.back_face = hit.back_face != 0;
    return q;
}

float primitive_value(const std::vector<float>* values, std::int32_t primitive, bool& present) {
    present = values != nullptr && primitive >= 0 && static_cast<std::size_t>(primitive) < values->size();
    return present ? (*values)[static_cast<std::size_t>(primitive)] : 0.0f;
}

// Sky or sun radiance arriving along d after i counted segments.
float escape_radiance(const MeshKernelScene& k, Vec3 d, int i, int band) {
    const float* table = k.shading.spectral_params.data;
    if (i == 0 && k.radiance_mode == scene::kRadianceReflective && physics::dot(d, k.sun) >= kSunDiscCosine) {
        return k.sun_irradiance[static_cast<std::size_t>(band)] / physics::kSunDiscSolidAngle;
    }
    if (k.radiance_mode == scene::kRadianceFluorescenceOnly) return 0.0f;
    if (k.directional_sky >= 0) return physics::sky_table_radiance(table, k.directional_sky, d, band);
    if (k.parametric_sky >= 0) {
        return physics::parametric_sky_radiance(table, k.parametric_sky, k.parametric_sky_sun, d, band);
    }
    if (!k.uniform_sky.empty()) return k.uniform_sky[static_cast<std::size_t>(band)];
    return 0.0f;
}

// Black-body radiance (W m^-2 sr^-1 nm^-1) as the emission terms add it, in
// single precision; 0 without a wavelength or a temperature.
float planck_spectral_radiance(float wavelength_nm, float temperature) {
    return static_cast<float>(physics::planck_radiance_nm(wavelength_nm, temperature));
}

}  // namespace

bool trace_backward_pixel_mesh(const MeshKernelScene& k, int x, int y, int pass, PathSample& sample) {
    const EmbreeSceneManager& scene = *k.scene;
    const int bands = k.bands;
    const auto pixel = static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(k.camera.width);
    physics::Pcg32 rng = physics::backward_sample_rng(pixel, static_cast<std::uint64_t>(pass));
    const float jx = rng.next_float();
    const float jy = rng.next_float();

    const physics::CameraRay ray = physics::generate_camera_ray(k.camera, x, y, jx, jy);
    if (!ray.valid) return false;
    Vec3 origin = ray.origin;
    Vec3 d = ray.direction;

    physics::RayDifferentials differentials;
    if (k.footprints) differentials = physics::camera_ray_differentials(k.camera, x, y, jx, jy, origin, d);

    if (k.terrain_following) {
        float gx = 0.0f, gy = 0.0f;
        if (physics::terrain_ground_point(origin, d, gx, gy)) {
            const SurfaceHit probe = intersect_closest(scene, {gx, gy, origin.z}, {0.0f, 0.0f, -1.0f},
                                                       backend::kClosestHitTnear, backend::kClosestHitTfar, false);
            if (probe.hit) origin = physics::terrain_following_origin(gx, gy, origin.z, probe.t, d);
        }
    }

    sample.reset();
    const float weight = physics::cone_receiver_weight(k.camera, k.sun, rng, d);
    if (weight != 1.0f) std::fill(sample.throughput.begin(), sample.throughput.end(), static_cast<double>(weight));

    const bool periodic = k.repetitions > 0 && k.cell_x > 0.0f && k.cell_y > 0.0f;
    if (periodic) origin = physics::periodic_entry(origin, d, k.top_z, k.cell_x, k.cell_y);

    const OpticalOutputSelection& outputs = k.outputs;
    int i = 0;   // counted segments
    int events = 0;
    int crossings = 0;
    bool escaped = false;
    std::uint64_t queries = 0;
    while (i < k.max_depth) {
        ++queries;
        const SurfaceHit hit = intersect_closest(scene, origin, d, backend::kClosestHitTnear,
                                                 backend::kClosestHitTfar, false);
        if (!hit.hit) {
            Vec3 wrapped;
            float distance = 0.0f;
            if (periodic && crossings < k.repetitions &&
                physics::periodic_wrap(origin, d, k.cell_x, k.cell_y, k.top_z, wrapped, distance)) {
                origin = wrapped;
                ++crossings;
                continue;
            }
            escaped = true;
            break;
        }
        ++events;
        physics::SurfaceFootprint footprint;
        // The camera's differentials describe the first surface only.
        if (k.footprints && events == 1) {
            footprint = physics::surface_footprint(differentials, hit.position, hit.geometric_normal,
                                                   hit.grad_u, hit.grad_v);
        }
        const scene::SceneMaterial* found = k.shading.materials.at(hit.material);
        if (found == nullptr) break;
        const scene::SceneMaterial& material = *found;
        const Vec3 n = hit.normal;
        const physics::ShadingFrame frame = physics::shading_frame(n);
        const Vec3 wo = frame.to_local(-d);
        ShadingQuery query = hit_query(hit, footprint);
        const Vec3 p = hit.position;
        const Vec3 ng = hit.geometric_normal;

        if (k.radiance_mode == scene::kRadianceFluorescenceOnly && k.sif_bands == bands && hit.global_primitive >= 0) {
            for (int b = 0; b < bands; ++b) {
                query.band = b;
                query.wavelength = k.wavelengths[static_cast<std::size_t>(b)];
                const FluorescenceSource source = resolve_fluorescence_source(k.shading, query);
                if (source.valid) {
                    accumulate_band_contribution(sample, b, source.selected * sample.throughput[static_cast<std::size_t>(b)],
                                                 kEventEmission, events, outputs);
                }
            }
        }

        if (k.radiance_mode == scene::kRadianceThermal) {
            query.band = 0;
            query.wavelength = k.wavelengths.empty() ? 0.0f : k.wavelengths[0];
            const physics::ResolvedThermalClosure t0 = resolve_thermal_closure(k.shading, material, query);
            if (t0.valid) {
                bool has_temperature = false;
                float temperature = primitive_value(k.primitive_temperatures, hit.global_primitive, has_temperature);
                if (!has_temperature) {
                    if (t0.sunlit_shaded) {
                        // Without a sun every surface is in the shade.
                        const bool no_sun = physics::length_squared(k.sun) == 0.0f;
                        const Vec3 o = offset_ray_origin(hit.position, hit.geometric_normal, k.sun);
                        temperature = no_sun || shadow_ray_occluded(scene, o, k.sun, backend::kSunShadowRayExtent)
                                          ? t0.shaded_temperature
                                          : t0.sunlit_temperature;
                    } else {
                        temperature = t0.temperature;
                    }
                }
                if (temperature > 0.0f) {
                    bool has_emissivity = false;
                    const float primitive_emissivity =
                        primitive_value(k.primitive_emissivities, hit.global_primitive, has_emissivity);
                    for (int b = 0; b < bands; ++b) {
                        query.band = b;
                        query.wavelength = k.wavelengths[static_cast<std::size_t>(b)];
                        const physics::ResolvedThermalClosure tb = resolve_thermal_closure(k.shading, material, query);
                        if (!tb.valid) continue;
                        const float emissivity = has_emissivity ? primitive_emissivity : tb.emissivity;
                        const double radiance =
                            static_cast<double>(planck_spectral_radiance(query.wavelength, temperature)) *
                            emissivity * sample.throughput[static_cast<std::size_t>(b)];
                        accumulate_band_contribution(sample, b, radiance, kEventEmission, events, outputs);
                    }
                }
            }
        }

        const std::int32_t model = physics::surface_closure_kind(material.surface_id);
        const bool builtin = builtin_scatterer(material);
        if (k.radiance_mode == scene::kRadianceReflective && builtin) {
            const float ns = physics::dot(n, k.sun);
            const bool lit = model == physics::kSurfaceModelDiffuseTransmitter ? ns != 0.0f : ns > 0.0f;
            if (lit) {
                const Vec3 o = offset_ray_origin(hit.position, hit.geometric_normal, k.sun);
                if (!shadow_ray_occluded(scene, o, k.sun, backend::kSunShadowRayExtent)) {
                    const Vec3 ws = frame.to_local(k.sun);
                    for (int b = 0; b < bands; ++b) {
                        query.band = b;
                        query.wavelength = k.wavelengths[static_cast<std::size_t>(b)];
                        const float f = evaluate_surface_bsdf(k.shading, material, query, frame, wo, ws, false);
                        const double value = static_cast<double>(f) * k.sun_irradiance[static_cast<std::size_t>(b)] *
                                             sample.throughput[static_cast<std::size_t>(b)] * std::fabs(ns);
                        accumulate_band_contribution(sample, b, value, kEventSurface, events, outputs);
                    }
                }
            }
        }

        const float q1 = rng.next_float();
        const float q2 = rng.next_float();
        const float q3 = rng.next_float();
        const bool thermal = k.radiance_mode == scene::kRadianceThermal;
        Vec3 wi{0.0f, 0.0f, 1.0f};
        float pdf = 1.0f;
        if (builtin) {
            query.band = 0;
            query.wavelength = k.wavelengths.empty() ? 0.0f : k.wavelengths[0];
            const physics::BsdfSample s = sample_surface_bsdf(k.shading, material, query, frame, wo, thermal, q3, q2, q1);
            if (!(s.pdf >= 1e-8f)) break;
            wi = s.direction;
            pdf = s.pdf;
        }
        if (wi.z == 0.0f) break;

        bool alive = false;
        for (int b = 0; b < bands; ++b) {
            query.band = b;
            query.wavelength = k.wavelengths[static_cast<std::size_t>(b)];
            const float f = evaluate_surface_bsdf(k.shading, material, query, frame, wo, wi, thermal);
            double& t = sample.throughput[static_cast<std::size_t>(b)];
            t *= static_cast<double>(f) * std::fabs(wi.z) / pdf;
            if (t > kThroughputCutoff) alive = true;
        }
        if (!alive) break;

        if (i >= k.rr_depth) {
            float m = 0.0f;
            for (double t : sample.throughput) m = std::max(m, static_cast<float>(t));
            const float q = std::min(backend::kRouletteMaxSurvival, m);
            const float u = rng.next_float();
            if (q <= u) break;
            const double inv = 1.0 / static_cast<double>(q);
            for (double& t : sample.throughput) t *= inv;
        }

        d = physics::normalize(frame.to_world(wi));
        origin = offset_ray_origin(p, ng, d);
        ++i;
    }

    if (k.segment_counter != nullptr) k.segment_counter->fetch_add(queries, std::memory_order_relaxed);
    if (escaped) {
        const bool sun_seen = i == 0 && physics::dot(d, k.sun) >= kSunDiscCosine;
        const double j = k.camera.type == physics::kSensorConeReceiver && sun_seen
                             ? static_cast<double>(backend::kConeReceiverSunScale)
                             : 1.0;
        for (int b = 0; b < bands; ++b) {
            const float e = escape_radiance(k, d, i, b);
            if (e == 0.0f) continue;
            accumulate_band_contribution(sample, b, j * e * sample.throughput[static_cast<std::size_t>(b)],
                                         kEventEnvironment, events, outputs);
        }
    }
    return true;
}

}  // namespace vorn::embree
