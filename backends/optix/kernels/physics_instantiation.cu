// Instantiates the shared formulas of core/physics and core/transport in a
// device kernel, so that nvcc checks that all of them compile for the device.
#include "backends/optix/kernels/physics_instantiation.h"

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/launch.h"
#include "core/physics/box_photons.h"
#include "core/physics/bsdf.h"
#include "core/physics/camera.h"
#include "core/physics/conformance.h"
#include "core/physics/fresnel.h"
#include "core/physics/hit_completion.h"
#include "core/physics/leaf_angle.h"
#include "core/physics/lidar_beam.h"
#include "core/physics/lidar_echo.h"
#include "core/physics/lidar_pulse.h"
#include "core/physics/pcg32.h"
#include "core/physics/periodic_cell.h"
#include "core/physics/planck.h"
#include "core/physics/ray_offset.h"
#include "core/physics/shading_frame.h"
#include "core/physics/sky.h"
#include "core/physics/surface_closure.h"
#include "core/physics/texture_sampling.h"
#include "core/physics/transform.h"
#include "core/physics/turbid_medium.h"
#include "core/physics/water_optics.h"
#include "core/transport/backward_path.h"
#include "core/transport/lidar_trace.h"
#include "core/transport/media_path.h"
#include "core/transport/four_component.h"
#include "core/transport/photon_media_path.h"
#include "core/transport/photon_path.h"

namespace vorn::optix::kernels {
namespace {

using physics::Vec3;

// A tracer that sees nothing: enough to instantiate the path steps.
struct EmptyTracer {
    VORN_HD transport::SurfaceHit closest_hit(Vec3, Vec3, float, float t_far) const {
        transport::SurfaceHit h{};
        h.t = t_far;
        h.material = h.primitive = h.global_primitive = h.instance = -1;
        return h;
    }
    VORN_HD transport::SurfaceHit closest_hit_past_boundary(Vec3 o, Vec3 d, float t_near, float t_far) const {
        return closest_hit(o, d, t_near, t_far);
    }
    VORN_HD uint32_t containing_media(Vec3, Vec3, float, physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        return 0;
    }
    VORN_HD transport::SurfaceHit opaque_hit_on_segment(Vec3 o, Vec3 d, float t_far) const {
        return closest_hit(o, d, 0.0f, t_far);
    }
    VORN_HD bool boundaries_on_segment(Vec3, Vec3, float, int32_t, physics::ActiveMediumList& out) const {
        out = physics::ActiveMediumList{};
        return true;
    }
    VORN_HD bool sun_occluded(Vec3, Vec3, float) const { return false; }
    VORN_HD Vec3 offset_origin(Vec3 p, Vec3 n, Vec3 d) const { return physics::offset_ray_origin(p, n, d); }
};

struct DeviceSample {
    int bands = 2;
    double throughput[2] = {1.0, 1.0};
    double radiance[2] = {0.0, 0.0};
    VORN_HD void reset() {
        for (int b = 0; b < bands; ++b) throughput[b] = 1.0, radiance[b] = 0.0;
    }
};

VORN_HD void accumulate_band_contribution(DeviceSample& s, int band, double value, int, int,
                                          const OpticalOutputSelection&) {
    s.radiance[band] += value;
}

// Sums every photon booking, as a device run's atomic sink would.
struct DevicePhotonSink {
    double total = 0.0;
    VORN_HD void add(transport::PhotonTally, int64_t, double value) { total += value; }
};

struct EveryFormula {
    const float* table;
    float* out;

    VORN_HD void operator()(std::size_t i) const {
        const float u = table[i];
        float acc = 0.0f;
        const Vec3 d = physics::normalize(Vec3{u, 0.5f, 1.0f});
        const Vec3 n{0.0f, 0.0f, 1.0f};

        physics::Pcg32 rng = physics::backward_sample_rng(i, 1u);
        float three[3];
        rng.advance3(three);
        acc += rng.next_float() + three[0];

        const physics::ShadingFrame frame = physics::shading_frame(d);
        const Vec3 wo = frame.to_local(n);
        const Vec3 wi = physics::cosine_hemisphere_sample(u, 0.25f);
        acc += physics::sin_theta(wi) + physics::tan_theta(wi) + physics::cos_phi(wi) + physics::sin_phi(wi);
        const uint32_t surfaces[4] = {physics::kLambertianSurfaceId, physics::kDiffuseTransmitterSurfaceId,
                                      physics::kRpvSurfaceId, physics::kWaterSurfaceId};
        for (uint32_t id : surfaces) {
            const physics::ResolvedSurfaceClosure c = physics::diffuse_surface_closure(u, 0.2f, 0.3f, 1, false);
            physics::BsdfEvalInput in = physics::surface_bsdf_parameters(id, c, physics::Wind2{1.0f, 0.0f});
            in.wo = wo;
            in.wi = wi;
            acc += physics::evaluate_builtin_surface(id, in);
            acc += physics::sample_builtin_surface(id, physics::to_sample_input(in, wo, u, 0.5f, 0.25f, false)).pdf;
        }
        acc += physics::rpv_surface_closure(u, 0.8f, -0.1f, 0.5f).reflectance;
        acc += physics::water_surface_closure(u, 0.01f, 0.02f, 30.0f, 1.33f).reflectance;
        acc += physics::thermal_closure(300.0f, 310.0f, 290.0f, u, true).emissivity;
        acc += physics::material_thermal_closure(300.0f, 310.0f, 290.0f, u).temperature;
        acc += physics::thermal_reflection_bsdf(u, wo.z, wi.z);
        acc += physics::water_wind_in_frame(frame, 45.0f).x;
        acc += static_cast<float>(physics::planck_radiance_nm(10000.0, 300.0 + u));
        acc += physics::fresnel_reflectivity(u, 5.0f, 1.0f).h;

        physics::CameraModel camera;
        camera.width = camera.height = 4;
        camera.ortho_w = camera.ortho_h = 1.0f;
        const physics::CameraRay ray = physics::generate_camera_ray(camera, 1, 2, u, 0.5f);
        Vec3 dir = ray.direction;
        acc += physics::cone_receiver_weight(camera, d, rng, dir);
        const physics::RayDifferentials rd =
            physics::camera_ray_differentials(camera, 1, 2, u, 0.5f, ray.origin, ray.direction);
        acc += physics::surface_footprint(rd, Vec3{0, 0, 0}, n, Vec3{1, 0, 0}, Vec3{0, 1, 0}).du_dx;
        float gx = 0.0f, gy = 0.0f;
        if (physics::terrain_ground_point(ray.origin, ray.direction, gx, gy)) {
            acc += physics::terrain_following_origin(gx, gy, 1.0f, 0.5f, ray.direction).z;
        }
        acc += physics::periodic_entry(Vec3{12.0f, -3.0f, 5.0f}, d, 2.0f, 10.0f, 10.0f).x;
        Vec3 wrapped;
        float distance = 0.0f;
        if (physics::periodic_wrap(Vec3{5.0f, 5.0f, 1.0f}, d, 10.0f, 10.0f, 2.0f, wrapped, distance)) acc += distance;

        acc += physics::sky_table_radiance(table, 0, d, 0);
        acc += physics::parametric_sky_radiance(table, 0, n, d, 0);

        const float m[12] = {1, 0, 0, 1, 0, 2, 0, 0, 0, 0, 1, 0};
        float cof[9];
        const float sign = physics::cofactor_matrix(m, cof);
        const Vec3 ns = physics::world_normal(cof, sign, physics::interpolate_vertex_normal(n, d, n, 0.2f, 0.3f));
        Vec3 g = physics::transform_point(m, d), s = ns;
        Vec3 grad_u{0, 0, 0}, grad_v{0, 0, 0};
        const float st[2] = {0.0f, 1.0f};
        physics::texcoord_gradients(g, physics::transform_vector(m, d), n, st, st, st, grad_u, grad_v);
        acc += physics::face_normals_to_ray(d, g, s) ? 1.0f : 0.0f;
        acc += physics::offset_ray_origin(g, ns, d).x + physics::transform_translation(m).x;

        physics::OpticalTurbidMedium medium{};
        medium.leaf_area_density = u;
        const int32_t ids[1] = {0};
        const float dv[3] = {d.x, d.y, d.z};
        acc += physics::sample_combined_free_path(&medium, ids, 1, dv, u, 0.5f).distance;
        acc += physics::conditional_hotspot_transmittance(medium, u, 1.0f, 0.5f, dv, dv);
        const float sigma[2] = {0.5f, 0.25f};
        acc += static_cast<float>(physics::select_interacting_medium(sigma, 2, 0.75f, u));
        acc += static_cast<float>(physics::leaf_projection_g(1, 0.5));

        physics::TextureLayout layout;
        physics::TexturePools pools;
        physics::TextureLookup lookup;
        acc += physics::sample_spectral_texture(layout, pools, lookup).sample.value;

        acc += physics::sample_box_surface_photon(Vec3{0, 0, 0}, Vec3{1, 1, 1}, u, 0.1f, 0.2f, 0.3f, 0.4f).position.x;
        acc += physics::sun_photon_launch_point(Vec3{0, 0, 0}, Vec3{1, 1, 1}, d, u, 0.1f, 0.2f).position.y;
        acc += static_cast<float>(physics::grid_cell_index(u, 1.0f, 4));
        acc += physics::refract_at_flat_interface(1.0f, 1.33f, u).reflectance + physics::hg_backscatter_phase(u);
        acc += physics::two_way_beer_attenuation(u, 1.0f);
        acc += static_cast<float>(physics::waveform_bin_of_time(1e-8, 0.0f, 0.1f, 64));
        acc += physics::lidar_beam_sample_direction(n, 0.01f, u, 0.5f).z + physics::lidar_beam_sample_weight(u);
        acc += physics::lidar_surface_echo(1.0f, 10.0f, 1.0f, 1.0f, u, 1.0f);
        acc += physics::lidar_receiver_tap(1, 0.1f, physics::lidar_pulse_sigma_m(4.0f));

        physics::ConformanceInput row{};
        row.r = u;
        acc += physics::evaluate_conformance_row(row).lambertian;

        transport::BackwardPathScene scene;
        scene.bands = 2;
        scene.max_depth = 4;
        scene.camera = camera;
        DeviceSample sample;
        uint64_t queries = 0;
        if (transport::trace_backward_path(scene, EmptyTracer{}, 1, 1, 0, sample, queries)) {
            acc += static_cast<float>(sample.radiance[0]);
        }
        float per_band[2];
        acc += static_cast<float>(
            transport::trace_backward_media_path(scene, transport::MediaPathScene{}, EmptyTracer{}, 1, 1, 0, sample,
                                                 per_band)
                .queries);
        transport::PhotonPathScene photons;
        photons.bands = 2;
        photons.max_depth = 4;
        double weights[2] = {0.0, 0.0};
        DevicePhotonSink sink;
        transport::trace_forward_photon(photons, EmptyTracer{}, i, weights, sink);
        transport::trace_flux_photon(photons, EmptyTracer{}, i, weights, sink);
        acc += static_cast<float>(
            transport::trace_forward_media_photon(photons, transport::MediaPathScene{}, EmptyTracer{}, i, weights, sink));
        acc += static_cast<float>(
            transport::trace_flux_media_photon(photons, transport::MediaPathScene{}, EmptyTracer{}, i, weights, sink));
        acc += static_cast<float>(sink.total);
        transport::FourComponentScene four;
        uint8_t label = 0;
        float fractions[4];
        transport::classify_four_component_pixel(four, EmptyTracer{}, 0, 0, label, fractions);
        acc += fractions[0] + label;
        acc += static_cast<float>(transport::classify_four_component_media_pixel(
            four, transport::MediaPathScene{}, EmptyTracer{}, 0, 0, label, fractions));

        transport::LidarTraceScene lidar;
        lidar.range_resolution = 0.15f;
        lidar.max_range = 10.0f;
        lidar.num_bins = 2;
        lidar.num_wavelengths = 1;
        lidar.any_media = true;
        float extinction[2] = {0.0f, 0.0f}, backscatter[2] = {0.0f, 0.0f}, waveform[2] = {0.0f, 0.0f};
        transport::LidarBeamBins bins{extinction, backscatter, 2, 0};
        const float beam_offsets[2] = {0.0f, 0.0f}, beam_weights[1] = {1.0f};
        acc += static_cast<float>(transport::trace_lidar_pulse(lidar, EmptyTracer{}, n, d, 0.0f, beam_offsets,
                                                               beam_weights, 0, 1, 1.0f, 0.1f, bins, waveform,
                                                               transport::NeverStop{}));
        acc += waveform[0] + transport::lidar_first_return(lidar, EmptyTracer{}, n, d, 1.0f, 0.1f).intensity;
        acc += physics::lidar_leaf_backscatter_coefficient(physics::lidar_leaf_backscatter_phase(0, u), 1.0f, u, u);

        transport::ShadingQuery query;
        scene::SceneMaterial material{};
        acc += transport::resolve_surface_closure(scene.shading, material, query).reflectance;
        acc += transport::resolve_fluorescence_source(scene.shading, query).front;
        out[i] = acc;
    }
};

}  // namespace

void instantiate_shared_formulas() {
    constexpr std::size_t kTable = 1024, kItems = 4;
    float* table = static_cast<float*>(platform::device_alloc(kTable * sizeof(float), "cudaMalloc(formula table)"));
    float* out = nullptr;
    try {
        out = static_cast<float*>(platform::device_alloc(kItems * sizeof(float), "cudaMalloc(formula results)"));
        const float zeros[kTable] = {};
        platform::copy_host_to_device(table, zeros, sizeof zeros, "cudaMemcpy(formula table)");
        platform::launch_1d(kItems, EveryFormula{table, out}, "instantiate shared formulas");
    } catch (...) {
        platform::device_free(out);
        platform::device_free(table);
        throw;
    }
    platform::device_free(out);
    platform::device_free(table);
}

}  // namespace vorn::optix::kernels
