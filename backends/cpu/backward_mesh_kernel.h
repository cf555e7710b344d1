// One backward radiance sample of one pixel in a scene without optical
// media: a path from the sensor into the scene with next-event estimation of
// the sun at every surface, thermal and fluorescence emission of the
// surfaces, and the sky or sun seen by the escaping path.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "backends/cpu/backward_frame.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/physics/camera.h"
#include "core/physics/vec3.h"
#include "core/transport/surface_shading.h"

namespace vorn::embree {

class EmbreeSceneManager;

// What the kernel reads of the scene, gathered once per run. The scene must
// stay built and unchanged while the run reads it.
struct MeshKernelScene {
    const EmbreeSceneManager* scene = nullptr;
    transport::ShadingView shading;
    physics::CameraModel camera;
    bool terrain_following = false;
    bool footprints = false;  // the Field programs need ray footprints

    int bands = 0;
    int max_depth = 0;
    int rr_depth = 0;
    OpticalOutputSelection outputs;
    std::uint8_t radiance_mode = 0;

    physics::Vec3 sun{0.0f, 0.0f, 0.0f};  // unit, towards the sun; zero when there is none
    std::vector<float> sun_irradiance;    // per band
    // Sky: at most one of these is set, checked against the spectral table.
    std::int64_t directional_sky = -1;
    std::int64_t parametric_sky = -1;
    physics::Vec3 parametric_sky_sun{0.0f, 0.0f, 1.0f};
    std::vector<float> uniform_sky;       // per band, empty when none

    std::int32_t repetitions = 0;
    float cell_x = 0.0f, cell_y = 0.0f;
    float top_z = 0.0f;                   // highest point of the scene

    const std::vector<float>* primitive_temperatures = nullptr;
    const std::vector<float>* primitive_emissivities = nullptr;
    std::int32_t sif_bands = 0;
    std::vector<float> wavelengths;       // per band, 0 where the scene has none

    // When set, every closest-hit query of a sample is counted here (once per
    // sample): the benchmark's path segments.
    std::atomic<std::uint64_t>* segment_counter = nullptr;
};

// The sample of pixel (x, y) in pass `pass`, added into `sample` (which the
// caller has not reset). False when no camera ray could be made.
bool trace_backward_pixel_mesh(const MeshKernelScene& k, int x, int y, int pass, backend::PathSample& sample);

}  // namespace vorn::embree
