/*
 * Computes the irradiance on the top and, when asked, the bottom face of the scene's elements by
 * running the shared element integration with an Embree tracer on the worker pool. The run holds
 * the scene for reading unless the caller guards it, gathers borrowed views of the scene's tables
 * and the request's inputs into one kernel scene, and hands out one element per work item. Workers
 * share that kernel scene read-only and write to separate entries of the result. Both faces are
 * checked for non-finite values after the pool has finished.
 */
#include "backends/cpu/element_hemisphere_run.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "backends/cpu/scene/ray_queries.h"
#include "core/runtime/worker_pool.h"
#include "core/transport/element_hemisphere.h"

namespace vorn::embree {

namespace {

// The view borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile.
template <typename T>
transport::TableView<T> view(const std::vector<T>& v) {
    return {v.data(), static_cast<std::int64_t>(v.size())};
}

// Stops at the first non-finite value, so the message names the lowest such element. An empty
// vector passes, which is how the bottom face of a one-sided run gets through.
void require_finite(const std::vector<float>& values, const char* face) {
    for (std::size_t u = 0; u < values.size(); ++u) {
        if (!std::isfinite(values[u])) {
            throw std::runtime_error(std::string("energy balance: the ") + face + " irradiance of element " +
                                     std::to_string(u) +
                                     " is not finite; check the temperatures, emissivities, albedos, sun and sky "
                                     "inputs for NaN or infinite values");
        }
    }
}

}  // namespace

ElementIrradiance integrate_element_hemisphere_cpu(const EmbreeSceneManager& scene,
                                                   const ElementHemisphereRequest& request) {
    runtime::SharedHold guard;
    // The hold stays empty when the caller already guards the scene; otherwise it lasts until
    // return, because the views below point into scene storage.
    if (!request.scene_guarded) guard = scene.lock_for_reading();
    scene.require_current_build();
    // This local table backs the kernel's element view, so it has to live until the workers are
    // done.
    const std::vector<scene::WorldPrimitive> elements = scene.committed_world_primitive_table();
    const std::int64_t n = static_cast<std::int64_t>(elements.size());

    transport::ElementHemisphereScene k;
    k.elements.table = view(elements);
    k.materials = view(scene.content().materials.materials);
    k.material_medium = view(scene.media().material_medium_ids);
    k.primitive_temperatures = view(scene.primitive_temperatures());
    k.primitive_emissivities = view(scene.primitive_emissivities());
    if (request.sw_albedos != nullptr) k.sw_albedos = {request.sw_albedos, n};
    k.band_kind = request.band_kind;
    k.n_samples = request.n_samples;
    k.two_sided = request.two_sided;
    k.has_sun = request.sun_irradiance != nullptr;
    // The run has a single band, so the first value of the sun and sky arrays is the one read.
    k.sun_irradiance = k.has_sun ? request.sun_irradiance[0] : 0.0f;
    k.has_sky = request.sky_diffuse_radiance != nullptr;
    k.sky_radiance = k.has_sky ? request.sky_diffuse_radiance[0] : 0.0f;
    k.sky_lw_radiance = request.sky_lw_radiance;
    const float* d = request.sun_direction;
    // A zero direction gives non-finite components, which no sun test passes.
    const float inv = 1.0f / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Scales the direction to unit length: (0, 0, 2) gives inv = 0.5 and a sun at (0, 0, 1).
    k.sun = {d[0] * inv, d[1] * inv, d[2] * inv};
    transport::set_periodic_tile(k, scene.content().repetition, scene.max_height());

    ElementIrradiance result;
    result.top.assign(static_cast<std::size_t>(n), 0.0f);
    if (request.two_sided) result.bottom.assign(static_cast<std::size_t>(n), 0.0f);
    // A scene without elements returns empty faces before any worker starts.
    if (n <= 0) return result;

    const EmbreeTracer tracer{&scene};
    runtime::RunState state;
    const auto stopped = [&state] { return state.cancelled(); };
    runtime::run_counted_items(runtime::resolve_thread_count(request.num_threads), n, state,
                               [&](int, std::int64_t u) {
                                   float top = 0.0f, bottom = 0.0f;
                                   // The stop test is handed into the integration so that a
                                   // cancelled run can end inside an element, not just between
                                   // elements.
                                   transport::integrate_element(k, tracer, u, top, bottom, stopped);
                                   // Each element is one worker's, so its entries are written once.
                                   result.top[static_cast<std::size_t>(u)] = top;
                                   if (request.two_sided) result.bottom[static_cast<std::size_t>(u)] = bottom;
                               });
    require_finite(result.top, "top");
    require_finite(result.bottom, "bottom");
    return result;
}

}  // namespace vorn::embree
