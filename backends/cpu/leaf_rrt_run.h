// Leaf radiative transfer inside turbid media on the CPU: the shared
// reverse walks (core/transport/leaf_rrt.h) traced with Embree on the worker
// pool, one leaf sample per work item.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processes/field_program.h"
#include "core/transport/leaf_sample_arrays.h"

namespace vorn::embree {

class EmbreeSceneManager;

// S leaf samples and B bands. Arrays are null when absent; present ones are
// already checked by the caller for their lengths: the sample positions and
// normals S x 3, medium and instance ids S, active offsets S + 1 (the run
// checks that its ranges lie inside the two range arrays of n_active
// entries), sun and sky B, the sky table B x 16 x 32, the instance arrays one
// per scene instance. The caller owns every array.
struct TurbidLeafRrtRequest {
    transport::LeafSampleArrays samples;
    std::int32_t n_samples = 0;
    std::int32_t n_active = 0;
    std::int32_t n_bands = 0;
    std::int32_t rays_per_sample = 64;
    std::int32_t max_depth = 8;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;
    const float* instance_emissivity = nullptr;
    // Leaf optics of media 0 .. n_media - 1 per band (n_media x n_bands,
    // medium-major) in place of their materials, for leaf collisions and the
    // samples' face absorptances; a medium whose medium_optics_given entry is
    // 0 (when given, n_media entries) keeps its material, as does every
    // medium when n_media is 0.
    const float* medium_reflectance = nullptr;
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    const std::uint8_t* medium_optics_given = nullptr;
    std::int32_t n_media = 0;
    // Thermal mode: per-primitive temperatures (K) and emissivities that
    // the mesh surfaces emit with in place of the scene's, n_primitives
    // each (the scene's primitive count); null: the scene's own.
    const float* primitive_temperatures = nullptr;
    const float* primitive_emissivities = nullptr;
    std::int64_t n_primitives = 0;
    std::uint64_t seed = 0;  // 0: the unseeded streams
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // any length
    int num_threads = 0;  // below 1: every usable CPU
    // The caller holds the scene's change lock for the whole call: the run
    // takes no read lock of its own.
    bool scene_guarded = false;
};

// Band-major (b S + s) absorbed irradiance of the upper and lower leaf faces,
// their unshadowed direct parts, and the sun's transmittance per sample.
struct TurbidLeafRrtResult {
    std::vector<float> top, bottom, direct_top, direct_bottom;
    std::vector<float> sunlit;
};

// Refuses an unbuilt scene, active-medium ranges outside the range arrays
// and medium optics without all three tables before any work; refuses
// non-finite results (invalid leaf optics, NaN inputs) and paths the media
// cannot be traced through after it.
TurbidLeafRrtResult turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtRequest& request);

// The leaf transfer's Field-program gate (entry "turbid"), run after the
// transfer: raises the Field-program mismatch when the scene has no compiler
// requirements, they disagree with the scene, or the CPU artifact does not
// cover them.
FieldProgramSelection turbid_leaf_rrt_field_program(const EmbreeSceneManager& scene);

}  // namespace vorn::embree
