// The scene-independent part of the reflectance-factor run: argument checks,
// the pass budget, the orthographic view of each observation direction, the
// reduction of each direction's image, progress, and the refusal of a
// direction whose run aborted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "core/capabilities/optical_result.h"
#include "core/runtime/worker_pool.h"

namespace vorn::backend {

inline constexpr int kBrfImageSize = 32;  // each direction is imaged on 32 x 32 pixels

// "directions must be a nonempty flat float3 array" and "BRF photon count and
// maximum depth must be positive" (std::invalid_argument).
void check_brf_arguments(std::int64_t direction_dimensions, std::int64_t direction_elements, std::int64_t num_photons,
                         std::int64_t max_depth);

// Area imaged for every direction and where the camera stands.
struct BrfFootprint {
    float x_size = 0;        // X: the periodic cell, else the sensor's ortho width
    float y_size = 0;        // Y
    float plane_height = 0;  // h: the measurement plane
    float standoff = 0;      // D: distance of the camera from the plane along the view
};

BrfFootprint brf_footprint(float scene_x_size, float scene_y_size, float sensor_ortho_w, float sensor_ortho_h,
                           float plane_height, float max_height, float min_height, float camera_z);

// One observation direction as the runs see it: the unit direction and the
// row-major camera matrix of an orthographic 32 x 32 camera looking along -u
// whose image axes are the world x and y axes and whose image covers the
// X x Y footprint on the measurement plane.
struct BrfView {
    float u[3] = {0, 0, 1};
    float xform[16] = {};
    float ortho_w = 0;
    float ortho_h = 0;
    int width = kBrfImageSize;
    int height = kBrfImageSize;
};

// Checks the direction ("BRF observation directions must be nonzero",
// "BRF observation directions must point upward") and builds its view.
BrfView brf_view(float x, float y, float z, const BrfFootprint& footprint);

// Mean radiance of band b over the image, times X * Y * u_z.
float brf_value(const std::vector<float>& radiance, int bands, int band, const BrfFootprint& footprint, float u_z);

// A direction's backward run aborted with transport error flags: there is no
// reflectance factor to report. Carries the run's flags and the BRF record.
class BrfRunAborted : public std::runtime_error {
public:
    BrfRunAborted(std::uint32_t flags, ExecutionRecord execution);
    std::uint32_t native_error_flags;
    ExecutionRecord execution;
};

struct BrfResult {
    std::vector<float> brf;  // directions x bands
    ExecutionRecord execution;
};

// Runs every direction in order through run_direction (which installs the
// view and runs the backward run with the given pass count) and reduces each
// image. The record's Field-program strings are those of the last run.
// Progress (when given) is called after each direction with the photons
// traced so far, the photons the run traces in all (whole passes up to
// num_photons, at least 16 per direction: brf_passes_per_direction) and the
// elapsed milliseconds. A footprint that is not a positive finite area is refused
// before any direction runs (check_brf_footprint). Throws BrfRunAborted when
// a run reports error flags.
BrfResult run_brf_directions(const float* directions, std::size_t direction_count, std::int64_t num_photons,
                             int bands, const BrfFootprint& footprint,
                             const std::function<OpticalBackwardResult(const BrfView&, int passes)>& run_direction,
                             const runtime::ProgressCallback& progress);

}  // namespace vorn::backend
