/*
 * Refuses photon, flux and four-component requests that cannot run, and derives from a scene the
 * footprint, pass count and light sources that runs use. The request checks throw at the first bad
 * value, so their order decides which message a caller sees. keep_leading_bands works at the other
 * end, shrinking a finished result in place. The code keeps no state between calls, but the
 * PhotonSources it returns points into the scene's spectral table.
 */
#include "core/capabilities/photon_runs.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/capabilities/memory_limit.h"
#include "core/capabilities/run_counts.h"
#include "core/capabilities/scene/periodic_copies.h"

namespace vorn {

namespace {

constexpr std::int64_t kMaxDeviceIndex = std::numeric_limits<std::int32_t>::max();

// Counts that bound loops: a negative one would silently do nothing (or, for
// the roulette start, behave as 0), so it is refused rather than guessed at.
void check_not_negative(const char* name, std::int64_t value) {
    if (value < 0) {
        throw std::invalid_argument(std::string(name) + " must not be negative (got " + std::to_string(value) + ")");
    }
}

void check_thread_count(std::int32_t num_threads) {
    const std::int32_t limit = max_run_threads();
    // Zero and negative counts pass, since a request uses them to mean every hardware thread.
    if (num_threads > limit) {
        throw std::invalid_argument("num_threads must be at most " + std::to_string(limit) +
                                    " (four per hardware thread); 0 uses every hardware thread");
    }
}

// Layer j spans [layer_heights[j], layer_heights[j + 1]): out of order,
// repeated or NaN boundaries would book absorptions under the wrong heights.
void check_layer_heights(const std::vector<float>& heights) {
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // Entry 0 has no predecessor, so only its finiteness is tested. The strict comparison
        // refuses repeats: {0, 1, 1} fails at entry 2.
        const bool ok = std::isfinite(heights[i]) && (i == 0 || heights[i - 1] < heights[i]);
        if (!ok) {
            throw std::invalid_argument("layer_heights must be strictly increasing and finite; entry " +
                                        std::to_string(i) + " is " + std::to_string(heights[i]));
        }
    }
}

}  // namespace

// Grids are indexed with signed 32-bit cell and element indices on every
// backend: each partial product must stay within that range.
void check_photon_grid(const char* what, std::int64_t nx, std::int64_t ny, std::int64_t layers, std::int64_t bands) {
    if (nx < 1 || ny < 1 || bands < 1) {
        throw std::invalid_argument(std::string(what) + " grid dimensions and band count must be positive");
    }
    const std::int64_t cells = nx * ny;  // both below 2^31: no 64-bit overflow
    // The order of the tests matters: each product is formed only after the smaller one before it
    // has passed. A grid of 1000 x 1000 cells and 50 layers has 50 million cells; 42 bands give
    // 2.1 billion elements and pass, 43 give 2.15 billion and exceed 2147483647.
    if (cells > kMaxDeviceIndex || cells * layers > kMaxDeviceIndex || cells * layers * bands > kMaxDeviceIndex) {
        throw std::overflow_error(std::string(what) + " grid element count exceeds signed device index range");
    }
}

void check_brf_direction_count(const OpticalForwardRequest& r) {
    // Testing for a positive count first keeps a negative one from turning into a huge unsigned
    // number. Surplus values are accepted: 2 directions need 6 values, and 7 also pass.
    if (r.num_brf_dirs > 0 &&
        static_cast<std::uint64_t>(r.brf_directions.size()) < 3u * static_cast<std::uint64_t>(r.num_brf_dirs)) {
        throw std::invalid_argument("brf_directions must hold 3 x num_brf_dirs values");
    }
}

std::string photon_media_failure_message(const char* run, std::uint32_t flags) {
    return std::string(run) + " photon tracing could not follow a photon through the optical media (transport error "
                              "flags " + std::to_string(flags) + ")";
}

std::int32_t max_run_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; that counts as one thread and
    // gives a limit of 4. The cap of 65536 keeps the product at 262144 or less, well within int32.
    return 4 * static_cast<std::int32_t>(hardware > 0 ? (hardware < 65536u ? hardware : 65536u) : 1u);
}

void check_forward_request(const OpticalForwardRequest& r) {
    // This must come before the grid check, which does not test the layer count: a single boundary
    // would give 0 layers, make the products 0 and pass.
    if (r.layer_heights.size() < 2) throw std::runtime_error("layer_heights must have at least 2 entries");
    const std::int64_t layers = static_cast<std::int64_t>(r.layer_heights.size()) - 1;
    check_photon_grid("absorption", r.nx, r.ny, layers, r.num_bands);
    check_layer_heights(r.layer_heights);
    check_photon_count(r.num_photons);
    check_not_negative("num_brf_dirs", r.num_brf_dirs);
    check_not_negative("max_depth", r.max_depth);
    check_not_negative("rr_depth", r.rr_depth);
    check_prob_sun(r.prob_sun);
    check_brf_direction_count(r);
    check_thread_count(r.num_threads);
}

void check_flux_request(const OpticalFluxRequest& r, const BackendTraits& backend) {
    check_photon_grid("irradiance-map", r.nx, r.ny, 1, r.num_bands);
    // Zero photons are refused here, whereas check_forward_request lets them through.
    if (r.num_photons < 1) {
        throw std::invalid_argument(std::string(backend.message_word) + " flux photon count must be positive");
    }
    check_not_negative("max_bounces", r.max_bounces);
    check_not_negative("max_depth", r.max_depth);
    check_not_negative("rr_depth", r.rr_depth);
    check_prob_sun(r.prob_sun);
    check_thread_count(r.num_threads);
}

void check_prob_sun(float prob_sun) {
    // Also refuses NaN, which compares as neither.
    if (!(prob_sun >= 0.0f && prob_sun <= 1.0f)) throw std::invalid_argument("prob_sun must be in [0, 1]");
}

void check_photon_count(std::int64_t num_photons) { check_not_negative("num_photons", num_photons); }

namespace {

// Keeps the first `kept` values of every row of `row` values.
void keep_leading(std::vector<float>& values, std::size_t row, std::size_t kept) {
    if (values.empty() || kept >= row) return;
    // Bands vary fastest in every output, so one division finds the rows of a [bands] vector and
    // of a [layers, ny, nx, bands] grid alike.
    const std::size_t rows = values.size() / row;
    for (std::size_t i = 0; i < rows; ++i) {
        // Rows must move front to back. Row i ends at (i + 1) * kept, which lies before the start
        // of row i + 1 in the old layout, so no row is overwritten before it is read. With row = 3
        // and kept = 2, {a, b, c, d, e, f} becomes {a, b, d, e}.
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * row), kept,
                    values.begin() + static_cast<std::ptrdiff_t>(i * kept));
    }
    values.resize(rows * kept);
}

// Handles the outputs both result types share by name. Outputs found in only one type are trimmed
// by its own overload of keep_leading_bands, so a new per-band vector has to be added in one of
// these places.
template <class Result>
void keep_budget_bands(Result& r, std::size_t row, std::size_t kept) {
    for (std::vector<float>* v : {&r.grid, &r.leaf, &r.terrain, &r.escaped, &r.incident, &r.grid_direct,
                                  &r.grid_diffuse}) {
        keep_leading(*v, row, kept);
    }
}

}  // namespace

void keep_leading_bands(OpticalForwardResult& r, std::int32_t bands) {
    // A count below 1, or one that the result does not exceed, leaves the result untouched.
    if (bands < 1 || bands >= r.bands) return;
    const std::size_t row = static_cast<std::size_t>(r.bands), kept = static_cast<std::size_t>(bands);
    keep_budget_bands(r, row, kept);
    keep_leading(r.brf, row, kept);
    keep_leading(r.albedo, row, kept);
    // Set last, because the old count is the row length of the data above. A later call then
    // divides by the new one.
    r.bands = bands;
}

void keep_leading_bands(OpticalFluxResult& r, std::int32_t bands) {
    if (bands < 1 || bands >= r.bands) return;
    const std::size_t row = static_cast<std::size_t>(r.bands), kept = static_cast<std::size_t>(bands);
    keep_budget_bands(r, row, kept);
    for (std::vector<float>* v : {&r.downwelling, &r.upwelling, &r.downwelling_direct, &r.downwelling_diffuse}) {
        keep_leading(*v, row, kept);
    }
    r.bands = bands;
}

void check_photon_result_memory(std::uint64_t values, const char* run) {
    // float64 sum, float32 value and its NumPy copy.
    constexpr std::uint64_t kBytesPerValue = sizeof(double) + 2 * sizeof(float);
    // Each value counts 8 + 4 + 4 = 16 bytes, so a billion values ask for 16 GB. The product
    // saturates because a wrapped one could look small and pass.
    check_memory_limit(saturating_product({values, kBytesPerValue}), physical_memory_bytes(), run);
}

void check_four_component_request(const FourComponentRequest& r) {
    if (r.num_samples < 1) throw std::invalid_argument("num_samples must be at least 1");
    check_thread_count(r.num_threads);
}

PhotonGridExtent photon_grid_extent(const scene::SceneContent& c) {
    // The tile counts only when both sizes are positive; with one set, the sensor supplies width
    // and height together. brf_sensor_centre_warning chooses per axis instead.
    if (c.repetition.scene_x_size > 0.0f && c.repetition.scene_y_size > 0.0f) {
        return {c.repetition.scene_x_size, c.repetition.scene_y_size};
    }
    return {c.sensor.ortho_width, c.sensor.ortho_height};
}

void check_flux_extent(const PhotonGridExtent& e) {
    // Subnormal values are positive but too small to divide by: 1 / 1e-40 already overflows a
    // float.
    const auto usable = [](float v) { return std::isfinite(v) && v >= FLT_MIN; };
    if (!usable(e.width) || !usable(e.height)) {
        throw std::invalid_argument("irradiance-map scene extent must be at least the minimum normalized float");
    }
}

void check_brf_footprint(float x_size, float y_size, const char* prefix) {
    const auto usable = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (usable(x_size) && usable(y_size)) return;
    char text[320];
    // snprintf cuts the text to the buffer and still terminates it, so a long prefix shortens the
    // message.
    std::snprintf(text, sizeof text,
                  "%sBRF scene extent is unknown: the footprint X x Y = %g x %g must be a positive finite area. It is "
                  "the periodic cell set by set_repetitive, else the ortho width and height of an orthographic sensor",
                  prefix, static_cast<double>(x_size), static_cast<double>(y_size));
    throw std::invalid_argument(text);
}

std::string brf_sensor_centre_warning(const scene::SceneContent& c, const char* run) {
    if (scene_repeats(c.repetition) || c.sensor.type != scene::kSensorOrthographic) return {};
    const float x = c.repetition.scene_x_size > 0.0f ? c.repetition.scene_x_size : c.sensor.ortho_width;
    const float y = c.repetition.scene_y_size > 0.0f ? c.repetition.scene_y_size : c.sensor.ortho_height;
    const auto usable = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!usable(x) || !usable(y)) return {};
    // The view's centre ray starts at the camera and runs along its -z axis.
    const float* m = c.sensor.camera_to_world;
    // The matrix is read row by row: elements 3, 7 and 11 are the camera position, and 2, 6 and 10
    // its z axis, negated to give the viewing direction.
    const double tx = m[3], ty = m[7], tz = m[11];
    const double ax = -m[2], ay = -m[6], az = -m[10];
    double cx = tx, cy = ty;
    // A horizontal view never meets the plane, so the camera's own x and y stay as the centre.
    if (az != 0.0) {
        // s counts lengths of the axis vector, which therefore need not be normalized. From a
        // height of 10 to a plane at 0 with az = -1, s is 10, and ax = 0.5 shifts the centre by 5
        // in x.
        const double s = (static_cast<double>(c.measurement_plane_height) - tz) / az;
        cx += s * ax;
        cy += s * ay;
    }
    if (!std::isfinite(cx) || !std::isfinite(cy)) return {};
    const double hx = 0.5 * x, hy = 0.5 * y;
    // Each axis has its own tolerance: a 100 x 50 footprint expects the centre (50, 25) and
    // accepts 0.1 off in x and 0.05 in y.
    if (std::fabs(cx - hx) <= 1e-3 * x && std::fabs(cy - hy) <= 1e-3 * y) return {};
    char text[640];
    std::snprintf(text, sizeof text,
                  "%s measures the %g x %g m footprint [0, %g] x [0, %g] centred on (%g, %g), not the view of the "
                  "scene's orthographic sensor centred on (%g, %g): a scene that does not repeat is measured from "
                  "the world origin. Lay the scene out over [0, %g] x [0, %g] (or centre its copies on that tile), "
                  "or centre the sensor on (%g, %g)",
                  run, static_cast<double>(x), static_cast<double>(y), static_cast<double>(x),
                  static_cast<double>(y), hx, hy, cx, cy, static_cast<double>(x), static_cast<double>(y), hx, hy);
    return text;
}

std::int32_t brf_passes_per_direction(std::int64_t num_photons, std::int64_t directions, const char* prefix) {
    // Zero directions count as one, which keeps the divisor below from being 0.
    const std::int64_t pixels =
        count_product(std::max<std::int64_t>(directions, 1), kBrfPixelsPerPass, "BRF directions x pixels per pass");
    // Division rounds down to whole passes. For 10 directions, 1000000 / 10240 gives 97 passes;
    // 100000 photons give 9, raised to 16, so a small budget traces more photons than asked.
    const std::int64_t passes = std::max<std::int64_t>(num_photons / pixels, kMinBrfPasses);
    // Compared in 64 bits, before the cast below narrows the count to int32.
    if (passes > kMaxBrfPasses) {
        throw std::invalid_argument(std::string(prefix) + "BRF photon count " + std::to_string(num_photons) +
                                    " asks for " + std::to_string(passes) + " passes per direction; at most " +
                                    std::to_string(kMaxBrfPasses) + " are possible");
    }
    return static_cast<std::int32_t>(passes);
}

void check_photon_launch_plane(const scene::SceneContent& c, float max_height) {
    const scene::RepetitionSettings& r = c.repetition;
    // Written as a negation so that a NaN cell size also counts as not repeating and returns.
    if (!(r.num_repetitions > 0 && r.scene_x_size > 0.0f && r.scene_y_size > 0.0f)) return;
    const float plane = c.measurement_plane_height;
    // Rounding of the world bounds (transformed vertices) is not geometry above the plane.
    const float tolerance = 1e-6f * std::fmax(1.0f, std::fabs(max_height));
    if (plane >= max_height - tolerance) return;
    char text[320];
    std::snprintf(text, sizeof text,
                  "photons of a repetitive scene start just above its measurement plane (z = %g), which lies below "
                  "the top of the scene's geometry (max_height = %g): everything above the plane would be skipped. "
                  "Call set_measurement_plane with a height of at least max_height",
                  static_cast<double>(plane), static_cast<double>(max_height));
    throw std::invalid_argument(text);
}

physics::PhotonSources photon_sources(const scene::SceneContent& c, physics::Vec3 box_lo, physics::Vec3 box_hi) {
    physics::PhotonSources s;
    s.sun_direction = {c.emitter.direction[0], c.emitter.direction[1], c.emitter.direction[2]};
    s.sun_offset = c.emitter.spectral_offset;
    s.sky_offset = c.sky.sky_offset;
    s.directional_sky_offset = c.sky.directional_sky_offset;
    s.parametric_sky_offset = c.sky.hw_sky_offset;
    // The sky keeps its own sun direction apart from the emitter's. This one is normalized here,
    // while the emitter's is passed on as stored.
    const physics::Vec3 sky_sun{c.sky.sun_direction[0], c.sky.sun_direction[1], c.sky.sun_direction[2]};
    s.parametric_sky_sun = physics::normalize(sky_sun);
    // Borrowed, not copied: resizing spectral_params after this call can leave the pointer
    // dangling and the count stale.
    s.spectral = c.spectral_params.data();
    s.spectral_count = static_cast<std::int64_t>(c.spectral_params.size());
    s.repetitions = c.repetition.num_repetitions;
    s.cell_x = c.repetition.scene_x_size;
    s.cell_y = c.repetition.scene_y_size;
    s.measurement_plane = c.measurement_plane_height;
    s.box_lo = box_lo;
    s.box_hi = box_hi;
    return s;
}

}  // namespace vorn
