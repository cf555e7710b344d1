/*
 * Traces leaf samples through the scene's turbid media and returns band-major irradiances for both
 * leaf faces plus a sunlit value per sample. The run checks the request, combines the scene's mesh
 * and media into a kernel scene, describes the radiation inputs as borrowed views, and gives the
 * worker pool one sample per item. Workers write to separate entries and share a run state that
 * collects error flags and carries cancellation. Flags are examined before the results are tested
 * for finite values. A separate function selects the matching Field program under its own read
 * lock.
 */
#include "backends/cpu/leaf_rrt_run.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/run_checks.h"
#include "backends/cpu/scene/ray_queries.h"
#include "core/runtime/worker_pool.h"
#include "core/transport/leaf_rrt.h"
#include "core/transport/leaf_sample_ranges.h"

namespace vorn::embree {

namespace {

// A null array becomes an empty view whatever the count, which is how an absent input reaches the
// kernel.
transport::TableView<float> view(const float* values, std::int64_t count) {
    return values != nullptr ? transport::TableView<float>{values, count} : transport::TableView<float>{};
}

// Every sample's range must lie inside the range arrays and run forwards.
void check_active_ranges(const TurbidLeafRrtRequest& r) {
    const transport::LeafSampleArrays& a = r.samples;
    // With any of the three arrays missing there are no ranges to check.
    if (a.active_offsets == nullptr || a.active_medium_ids == nullptr || a.active_instance_ids == nullptr) return;
    const transport::ActiveRangeFault f = transport::find_active_range_fault(a, r.n_samples, r.n_active);
    // With 5 active entries, an offset of 7 lies outside; offsets 0, 3, 2 stay inside but decrease
    // at the last one.
    if (f.kind == transport::ActiveRangeFault::kOutside) {
        throw std::invalid_argument("active_medium_offsets[" + std::to_string(f.entry) + "] = " +
                                    std::to_string(f.value) + " lies outside the " + std::to_string(r.n_active) +
                                    " entries of active_medium_ids and active_instance_ids");
    }
    if (f.kind == transport::ActiveRangeFault::kDecreasing) {
        throw std::invalid_argument("active_medium_offsets must not decrease (entry " + std::to_string(f.entry) +
                                    ")");
    }
}

// Takes the sample count so that a bad entry of a band-major array can be reported by its sample.
// The sunlit array passes through as a single row.
void require_finite(const std::vector<float>& values, std::int64_t samples, const char* what) {
    require_finite_rows(values, samples, "leaf radiative transfer", what, "sample",
                        "check the sample's normal and medium (a medium without valid leaf optics), the surfaces' "
                        "optics and the sun, sky and thermal inputs");
}

}  // namespace

TurbidLeafRrtResult turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtRequest& request) {
    runtime::SharedHold guard;
    // Otherwise the hold stays empty, since the caller's change lock already protects the scene
    // for the whole run.
    if (!request.scene_guarded) guard = scene.lock_for_reading();
    scene.require_current_build();
    transport::check_leaf_rrt_rays(request.rays_per_sample, "leaf radiative transfer ");
    check_active_ranges(request);
    if (request.n_samples > 0) transport::check_leaf_sample_geometry(request.samples, request.n_samples, "");
    // The three optics tables come together or not at all; a partial set would leave the kernel
    // with an empty view for a medium it is told to override.
    if (request.n_media > 0 && (request.medium_reflectance == nullptr || request.medium_back_reflectance == nullptr ||
                                request.medium_transmittance == nullptr))
        throw std::invalid_argument("leaf radiative transfer medium optics need reflectance, back reflectance and "
                                    "transmittance tables");
    const std::int64_t S = request.n_samples;
    const std::int64_t B = request.n_bands;
    TurbidLeafRrtResult result;
    // S and B were widened to 64 bits above, so their product cannot overflow. A count below 1
    // gives empty arrays instead of a huge size from a negative number.
    const std::size_t len = static_cast<std::size_t>(S > 0 && B > 0 ? S * B : 0);
    result.top.assign(len, 0.0f);
    result.bottom.assign(len, 0.0f);
    result.direct_top.assign(len, 0.0f);
    result.direct_bottom.assign(len, 0.0f);
    result.sunlit.assign(static_cast<std::size_t>(S > 0 ? S : 0), 0.0f);
    // Zero bands with positive samples still return one zero sunlit value per sample, because that
    // array does not depend on B.
    if (S < 1 || B < 1) return result;

    MediaKernelScene k = make_media_kernel_scene(scene, make_mesh_kernel_scene(scene, request.max_depth, 0, {}));
    // The override needs both tables; one given alone is ignored and the scene's own values stay
    // in force.
    if (request.primitive_temperatures != nullptr && request.primitive_emissivities != nullptr) {
        // The tables are indexed by primitive, so a different length could read past their end or
        // leave primitives without a value.
        if (request.n_primitives != static_cast<std::int64_t>(scene.n_primitives()))
            throw std::invalid_argument("leaf radiative transfer primitive tables must hold one value per primitive");
        k.mesh.path.primitive_temperatures = view(request.primitive_temperatures, request.n_primitives);
        k.mesh.path.primitive_emissivities = view(request.primitive_emissivities, request.n_primitives);
    }
    transport::LeafRrtScene f;
    f.bands = static_cast<std::int32_t>(B);
    f.rays = request.rays_per_sample;
    f.max_depth = request.max_depth;
    const float* d = request.sun_direction;
    // A zero direction gives non-finite components, which no sun term passes.
    const float inv = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A sun direction of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    f.sun = {d[0] * inv, d[1] * inv, d[2] * inv};
    f.sun_irradiance = view(request.sun_irradiance, B);
    f.sky_diffuse = view(request.sky_diffuse_radiance, B);
    f.sky_table = view(request.sky_directional_table, B * physics::kSkyTableValuesPerBand);
    f.thermal = request.thermal_mode;
    f.instances = static_cast<std::int32_t>(scene.num_instances());
    // Outside thermal mode the instance tables stay empty even when the request supplies them.
    if (f.thermal) {
        f.instance_lw_radiance = view(request.instance_lw_radiance, f.instances);
        f.instance_emissivity = view(request.instance_emissivity, f.instances);
    }
    if (request.n_media > 0) {
        // Widened before multiplying, so many media times many bands do not overflow 32 bits.
        const std::int64_t entries = static_cast<std::int64_t>(request.n_media) * B;
        f.medium_reflectance = view(request.medium_reflectance, entries);
        f.medium_back_reflectance = view(request.medium_back_reflectance, entries);
        f.medium_transmittance = view(request.medium_transmittance, entries);
        // Without this table the view stays empty; with it, a 0 entry leaves that medium on its
        // material's optics.
        if (request.medium_optics_given != nullptr)
            f.medium_optics_given = transport::TableView<std::uint8_t>{request.medium_optics_given, request.n_media};
        f.media = request.n_media;
    }
    f.seed = request.seed;

    const transport::LeafSampleArrays& arrays = request.samples;
    const EmbreeMediaTracer tracer{{&scene}};
    runtime::RunState state;
    const auto stopped = [&state] { return state.cancelled(); };
    runtime::run_counted_items(runtime::resolve_thread_count(request.num_threads), S, state,
                               [&](int, std::int64_t s) {
                                   const transport::LeafSample sample = transport::leaf_sample_at(arrays, s);
                                   std::uint32_t failure = 0;
                                   for (std::int32_t b = 0; b < f.bands; ++b) {
                                       const transport::LeafRrtBand v = transport::leaf_rrt_sample_band(
                                           k.mesh.path, k.media, f, tracer, sample, s, b, failure, stopped);
                                       if (failure != 0) {
                                           // The flag goes to the shared run state, and the
                                           // sample's remaining bands keep their initial zeros.
                                           // The check after the pool turns the flag into an
                                           // exception, so the partial arrays are not returned.
                                           state.raise_error_flags(failure);
                                           return;
                                       }
                                       // Each sample is one worker's, so its entries are written once.
                                       const std::size_t i = static_cast<std::size_t>(b * S + s);
                                       // Band-major index: with S = 3, band 1 of sample 2 lands in
                                       // entry 1 * 3 + 2 = 5.
                                       result.top[i] = v.top;
                                       result.bottom[i] = v.bottom;
                                       result.direct_top[i] = v.direct_top;
                                       result.direct_bottom[i] = v.direct_bottom;
                                       // The sunlit value is stored per sample, not per band, so
                                       // the first band's is kept.
                                       if (b == 0) result.sunlit[static_cast<std::size_t>(s)] = v.sunlit;
                                   }
                               });
    // Comes before the finite checks so that a path the media could not carry is reported as such,
    // not as a bad value.
    throw_on_media_failure(state.error_flags(), "leaf radiative transfer");
    require_finite(result.top, S, "the upper face's absorbed irradiance");
    require_finite(result.bottom, S, "the lower face's absorbed irradiance");
    require_finite(result.direct_top, S, "the upper face's direct irradiance");
    require_finite(result.direct_bottom, S, "the lower face's direct irradiance");
    require_finite(result.sunlit, S, "the sunlit probability");
    return result;
}

// Takes the read lock itself and holds it until the selection is made, so the content checked is
// the content the program is selected for.
FieldProgramSelection turbid_leaf_rrt_field_program(const EmbreeSceneManager& scene) {
    auto guard = scene.lock_for_reading();
    // An unbuilt scene is told to build before it is told which Field models it needs.
    scene.require_built();
    const scene::SceneContent& content = scene.content();
    // Raises the mismatch for missing or disagreeing requirements before the selection below
    // relies on them.
    require_compiler_field_requirements(content);
    return turbid_field_program(content, kEmbreeBackend.word, kEmbreeBackend.field_program_coverage_count,
                                cpu_transport_source_identity());
}

}  // namespace vorn::embree
