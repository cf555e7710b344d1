/*
 * Turns a list of observation directions into reflectance factors by running one orthographic
 * image per direction and averaging it. The caller checks the raw arguments and derives a
 * footprint first, then run_brf_directions builds a view for each direction, hands it to the
 * caller's run function and reduces the returned image band by band. The footprint is shared by
 * the views and the final scaling, so both refer to the same area. A run that reports error flags
 * ends the whole batch with an exception that carries the execution record.
 */
#include "backends/cpu/brf_frame.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/capabilities/photon_runs.h"
#include "core/capabilities/run_counts.h"

namespace vorn::backend {

void check_brf_arguments(std::int64_t direction_dimensions, std::int64_t direction_elements, std::int64_t num_photons,
                         std::int64_t max_depth) {
    // The size test alone would let a 2 by 3 array through, so the number of dimensions is tested
    // too. Zero elements pass the remainder test and need the test of their own.
    if (direction_dimensions != 1 || direction_elements < 1 || direction_elements % 3 != 0) {
        throw std::invalid_argument("directions must be a nonempty flat float3 array");
    }
    if (num_photons < 1 || max_depth < 1) {
        throw std::invalid_argument("BRF photon count and maximum depth must be positive");
    }
}

BrfFootprint brf_footprint(float scene_x_size, float scene_y_size, float sensor_ortho_w, float sensor_ortho_h,
                           float plane_height, float max_height, float min_height, float camera_z) {
    BrfFootprint f;
    // A scene size that is zero or negative falls back to the sensor's width, and the same goes
    // for the height, each on its own.
    f.x_size = scene_x_size > 0 ? scene_x_size : sensor_ortho_w;
    f.y_size = scene_y_size > 0 ? scene_y_size : sensor_ortho_h;
    f.plane_height = plane_height;
    // The largest of 1, the scene's height range plus 1, and the camera's distance from the plane.
    // Heights 0 to 10 with the plane at 10 and the camera at 50 give max(11, 40) = 40.
    f.standoff = std::max(std::max(1.0f, max_height - min_height + 1.0f), std::fabs(camera_z - plane_height));
    return f;
}

BrfView brf_view(float x, float y, float z, const BrfFootprint& footprint) {
    const float s = x * x + y * y + z * z;
    // Written as a negated comparison so that NaN is refused along with zero.
    if (!(s > 0.0f)) throw std::invalid_argument("BRF observation directions must be nonzero");
    const float inv = 1.0f / std::sqrt(s);
    const float ux = x * inv, uy = y * inv, uz = z * inv;
    // Also catches NaN. The lower bound keeps the division by uz below in range: the distance
    // stays under 1000 times the standoff.
    if (!(uz > 0.001f)) throw std::invalid_argument("BRF observation directions must point upward");
    BrfView v;
    v.u[0] = ux, v.u[1] = uy, v.u[2] = uz;
    v.ortho_w = footprint.x_size;
    v.ortho_h = footprint.y_size;
    // Distance along the view direction that raises the camera by exactly the standoff. Direction
    // (3, 0, 4) normalises to (0.6, 0, 0.8), so a standoff of 40 gives 50: the camera moves 30 in
    // x and 40 up.
    const float t = footprint.standoff / uz;
    // Row-major. The third column is the direction and the fourth the position, on the line
    // through the footprint's centre. The first two columns stay the x and y axes however far the
    // view is tilted.
    const float m[16] = {1, 0, ux, footprint.x_size / 2 + ux * t,
                         0, 1, uy, footprint.y_size / 2 + uy * t,
                         0, 0, uz, footprint.plane_height + uz * t,
                         0, 0, 0,  1};
    std::copy(m, m + 16, v.xform);
    return v;
}

float brf_value(const std::vector<float>& radiance, int bands, int band, const BrfFootprint& footprint, float u_z) {
    const std::size_t pixels = static_cast<std::size_t>(kBrfImageSize) * kBrfImageSize;
    // Summed in double so that adding many small pixels to a large sum loses little precision.
    double sum = 0.0;
    // Bands lie side by side within a pixel: with 3 bands, band 1 of pixel 2 is element 7.
    for (std::size_t p = 0; p < pixels; ++p) sum += radiance[p * static_cast<std::size_t>(bands) + band];
    const float mean = static_cast<float>(sum / static_cast<double>(pixels));
    // Scales the mean by the footprint's area and the direction's upward component. A mean of 0.5
    // over 10 by 10 with u_z of 0.8 gives 40.
    return mean * (footprint.x_size * footprint.y_size) * u_z;
}

BrfRunAborted::BrfRunAborted(std::uint32_t flags, ExecutionRecord record)
    : std::runtime_error(transport_abort_message(flags)), native_error_flags(flags), execution(std::move(record)) {}

// Expects three floats per direction. A bad direction is found only when its turn comes, after the
// ones before it have been run, and the exception then discards their results.
BrfResult run_brf_directions(const float* directions, std::size_t direction_count, std::int64_t num_photons,
                             int bands, const BrfFootprint& footprint,
                             const std::function<OpticalBackwardResult(const BrfView&, int)>& run_direction,
                             const runtime::ProgressCallback& progress) {
    check_brf_footprint(footprint.x_size, footprint.y_size, "");
    static_assert(kBrfPixelsPerPass == kBrfImageSize * kBrfImageSize, "one photon per pixel and pass");
    const int passes = brf_passes_per_direction(num_photons, static_cast<std::int64_t>(direction_count), "");
    const auto start = std::chrono::steady_clock::now();
    BrfResult result;
    result.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::optical_brf,
                                       "embree.cpu.optical_brf", true);
    result.execution.pipeline_create_jit_seconds = -1.0;
    result.execution.dispatch_seconds = -1.0;
    result.brf.assign(direction_count * static_cast<std::size_t>(bands), 0.0f);
    // Progress counts the photons traced: whole passes, at least 16 of them.
    const std::int64_t per_direction = static_cast<std::int64_t>(passes) * kBrfImageSize * kBrfImageSize;
    const std::int64_t total =
        count_product(per_direction, static_cast<std::int64_t>(direction_count), "BRF photons per direction x directions");
    for (std::size_t i = 0; i < direction_count; ++i) {
        const BrfView view = brf_view(directions[3 * i], directions[3 * i + 1], directions[3 * i + 2], footprint);
        const OpticalBackwardResult run = run_direction(view, passes);
        // Copied before the error test so that the record thrown with an abort already holds them.
        // Each direction overwrites the last, so a full batch keeps those of its final run.
        result.execution.field_program_profile = run.execution.field_program_profile;
        result.execution.field_program_key = run.execution.field_program_key;
        result.execution.field_program_requirements = run.execution.field_program_requirements;
        result.execution.field_program_source_sha256 = run.execution.field_program_source_sha256;
        // An aborted run has a zero image: reporting it would pass a failure
        // off as a black surface.
        if (run.native_error_flags != 0) throw BrfRunAborted(run.native_error_flags, result.execution);
        // brf_value indexes the image without a bounds check, so a short one has to be stopped
        // here.
        if (run.radiance.size() < static_cast<std::size_t>(kBrfImageSize) * kBrfImageSize * static_cast<std::size_t>(bands)) {
            throw std::logic_error("BRF direction run returned a smaller image than requested");
        }
        for (int b = 0; b < bands; ++b) {
            result.brf[i * static_cast<std::size_t>(bands) + static_cast<std::size_t>(b)] =
                brf_value(run.radiance, bands, b, footprint, view.u[2]);
        }
        if (progress) {
            // Whole directions only, so the count reaches the total at the last one; after the
            // second of four it stands at half.
            const std::int64_t done = per_direction * static_cast<std::int64_t>(i + 1);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            // Nanoseconds divided by 1e6 are milliseconds, measured from before the first
            // direction: 2,500,000,000 ns is reported as 2500.
            progress(done, total, static_cast<float>(static_cast<double>(ns.count()) / 1e6));
        }
    }
    return result;
}

}  // namespace vorn::backend
