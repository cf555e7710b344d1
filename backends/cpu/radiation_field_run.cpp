/*
 * Computes the absorbed shortwave of each scene element per band by running the shared element
 * estimator on a pool of workers. The run takes the scene's read lock, passes the build and
 * Field-program gates, sizes the outputs, and then gathers scene and request into one view
 * structure that the workers share. Each worker integrates an element into its own
 * double-precision sums and stores them as floats in entries no other element uses. Transport
 * failures are collected as flags during the loop and thrown after it, followed by a check for
 * non-finite results.
 */
#include "backends/cpu/radiation_field_run.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/run_checks.h"
#include "backends/cpu/scene/ray_queries.h"
#include "core/capabilities/scene_band_count.h"
#include "core/processes/field_program.h"
#include "core/runtime/worker_pool.h"
#include "core/transport/radiation_field.h"

namespace vorn::embree {

namespace {

// The view holds only a pointer and a count, so the vector must outlive it and must not be resized
// while it is in use.
template <typename T>
transport::TableView<T> view(const std::vector<T>& v) {
    return {v.data(), static_cast<std::int64_t>(v.size())};
}

// A null pointer gives an empty view whatever the count, which lets absent inputs be passed with
// the size they would have had.
transport::TableView<float> view(const float* values, std::int64_t count) {
    return values != nullptr ? transport::TableView<float>{values, count} : transport::TableView<float>{};
}

// An empty vector passes, so the caller can check outputs that this run did not produce. A
// non-empty one needs n above zero, because the report divides by it.
void require_finite(const std::vector<float>& values, std::int64_t n, const char* what) {
    require_finite_rows(values, n, "radiation field", what, "element",
                        "check the element's optics (a closure that cannot be resolved, or NaN reflectance, "
                        "transmittance or absorption partition) and the sun and sky inputs");
}

}  // namespace

EnergyBalanceResult run_radiation_field_process_cpu(const EmbreeSceneManager& scene,
                                                    const RadiationFieldRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    // Held until the function returns, since content, and the tables read by the workers, belong
    // to the scene.
    auto guard = scene.lock_for_reading();
    const scene::SceneContent& content = scene.content();
    // The gate comes before anything else is looked at or sized, but for
    // the build: an unbuilt scene is told to build first.
    scene.require_built();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(content);
    const FieldProgramSelection selection = mesh_field_program(
        content, kEmbreeBackend.word, kEmbreeBackend.field_program_coverage_count, cpu_transport_source_identity());
    scene.require_current_build();
    if (request.n_bands < 0) throw std::invalid_argument("n_bands must not be negative");
    check_scene_band_count("n_bands", request.n_bands, scene_band_limit(content));

    EnergyBalanceResult result;
    result.record = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::radiation_field_process,
                                    "embree.cpu.radiation_field_process", true);
    apply_field_program_selection(result.record, selection);
    result.record.pipeline_create_jit_seconds = 0.0;

    const std::vector<scene::WorldPrimitive> elements = scene.committed_world_primitive_table();
    const std::int64_t n = static_cast<std::int64_t>(elements.size());
    const std::int64_t bands = request.n_bands;
    // Tests a single bit of the requirement mask; the constant is a bit position, not a mask. It
    // decides whether the partitioned outputs are wanted.
    const bool partitioning = (compiler.quantities >> kQuantityAbsorptionPartition) & 1u;
    const bool two = request.two_sided;
    // Done ahead of the early return below, so a run with nothing to trace has still prepared its
    // outputs. Entries that a worker leaves unwritten also stay at zero.
    result.assign_zeros(bands, n, two, partitioning);
    if (partitioning) result.partition_valid.assign(static_cast<std::size_t>(n), 0);
    // Called on both successful returns. The time runs from entry, so it includes waiting for the
    // lock, the gates and the final checks as well as the tracing.
    const auto finish = [&]() {
        result.record.dispatch_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // With no elements or no bands there is nothing to integrate, and n is known to be positive
    // for everything that follows.
    if (n < 1 || bands < 1) {
        finish();
        return result;
    }

    MediaKernelScene k = make_media_kernel_scene(scene, make_mesh_kernel_scene(scene, request.max_depth, 0, {}));
    transport::RadiationFieldScene f;
    f.elements.table = view(elements);
    f.n = n;
    f.bands = static_cast<std::int32_t>(bands);
    f.n_samples = request.n_samples;
    f.max_depth = request.max_depth;
    f.two_sided = two;
    f.media = !content.media.media.empty();
    f.partitioning = partitioning;
    const float* d = request.sun_direction;
    // A zero direction gives non-finite components, which no sun test passes.
    const float inv = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // The estimator receives a unit vector: a request of (0, 3, 4) has length 5 and becomes (0,
    // 0.6, 0.8).
    f.sun = {d[0] * inv, d[1] * inv, d[2] * inv};
    f.sun_irradiance = view(request.sun_irradiance, bands);
    f.sky_diffuse = view(request.sky_diffuse_radiance, bands);
    f.sky_table = view(request.sky_directional_table, bands * physics::kSkyTableValuesPerBand);
    f.sw_albedos = view(request.sw_albedos, bands * n);
    f.sw_reflectance = view(request.sw_reflectance, bands * n);
    f.sw_back_reflectance = view(request.sw_back_reflectance, bands * n);
    f.sw_transmittance = view(request.sw_transmittance, bands * n);

    const int threads = runtime::resolve_thread_count(request.num_threads);
    // Per-worker scratch, allocated once: L, Q and the partition per band,
    // and eight band sums.
    std::vector<std::vector<float>> scratch(static_cast<std::size_t>(threads),
                                            std::vector<float>(static_cast<std::size_t>(3 * bands)));
    // Doubles, so that adding many samples loses little precision; the values are narrowed to
    // float once, when an element is stored.
    std::vector<std::vector<double>> sums(static_cast<std::size_t>(threads),
                                          std::vector<double>(static_cast<std::size_t>(8 * bands)));
    const EmbreeMediaTracer tracer{{&scene}};
    runtime::RunState state;
    // Handed to the estimator so that it can ask about cancellation while it is still inside an
    // element.
    const auto stopped = [&state] { return state.cancelled(); };
    runtime::run_counted_items(threads, n, state, [&](int t, std::int64_t u) {
        float* s = scratch[static_cast<std::size_t>(t)].data();
        std::vector<double>& acc = sums[static_cast<std::size_t>(t)];
        // The sums belong to the worker, not the element, and still hold the previous element's
        // values.
        std::fill(acc.begin(), acc.end(), 0.0);
        double* a = acc.data();
        // Cuts the buffer into eight blocks of one value per band. The order has to match the
        // field order of RadiationFieldSums, because the pointers are assigned by position.
        transport::RadiationFieldSums e{a,         a + bands,     a + 2 * bands, a + 3 * bands,
                                        a + 4 * bands, a + 5 * bands, a + 6 * bands, a + 7 * bands};
        std::uint32_t failure = 0;
        transport::integrate_radiation_element(k.mesh.path, k.media, f, tracer, u, e, s, s + bands, s + 2 * bands,
                                               failure, stopped);
        // Only the flags are recorded here and the element's outputs stay at zero; the exception
        // is thrown on the calling thread once the loop has ended.
        if (failure != 0) {
            state.raise_error_flags(failure);
            return;
        }
        // Each element is one worker's, so its entries are written once.
        for (std::int64_t b = 0; b < bands; ++b) {
            // Band-major position: with 4 elements, band 2 of element 1 is entry 9. The finite
            // check inverts this, as 9 % 4 gives element 1 and 9 / 4 gives band 2.
            const std::size_t i = static_cast<std::size_t>(b * n + u);
            result.top[i] = static_cast<float>(e.top[b]);
            result.direct_top[i] = static_cast<float>(e.direct_top[b]);
            if (two) {
                result.bottom[i] = static_cast<float>(e.bottom[b]);
                result.direct_bottom[i] = static_cast<float>(e.direct_bottom[b]);
            }
            // May hold only if partitioning was requested, because partition_valid has no entries
            // otherwise.
            if (e.partition) {
                result.partitioned_top[i] = static_cast<float>(e.part_top[b]);
                result.partitioned_direct_top[i] = static_cast<float>(e.part_direct_top[b]);
                if (two) {
                    result.partitioned_bottom[i] = static_cast<float>(e.part_bottom[b]);
                    result.partitioned_direct_bottom[i] = static_cast<float>(e.part_direct_bottom[b]);
                }
            }
        }
        // Tells a partition that was computed as zero from one that was not computed, since both
        // leave zeros in the partitioned arrays.
        if (e.partition) result.partition_valid[static_cast<std::size_t>(u)] = 1;
        result.sunlit_fraction[static_cast<std::size_t>(u)] = static_cast<float>(e.sunlit);
    });
    // Comes before the finite checks so that a failed media walk is reported as such, and not as a
    // bad value it may have led to.
    throw_on_media_failure(state.error_flags(), "radiation field");
    require_finite(result.top, n, "the absorbed shortwave of the front face");
    require_finite(result.bottom, n, "the absorbed shortwave of the back face");
    require_finite(result.direct_top, n, "the direct absorbed shortwave of the front face");
    require_finite(result.direct_bottom, n, "the direct absorbed shortwave of the back face");
    require_finite(result.partitioned_top, n, "the partitioned absorbed shortwave of the front face");
    require_finite(result.partitioned_bottom, n, "the partitioned absorbed shortwave of the back face");
    require_finite(result.partitioned_direct_top, n, "the partitioned direct shortwave of the front face");
    require_finite(result.partitioned_direct_bottom, n, "the partitioned direct shortwave of the back face");
    // Holds one value per element rather than per band, so a failure here is reported as band 0.
    require_finite(result.sunlit_fraction, n, "the sunlit fraction");
    finish();
    return result;
}

}  // namespace vorn::embree
