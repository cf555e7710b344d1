// Requests, results and argument checks of the photon runs every backend
// offers: forward photon tracing into a layered absorption grid, up- and
// downwelling flux maps, and four-component (sunlit/shaded, terrain/
// vegetation) classification; and what those runs read of a scene's light
// settings. Shells check a request before any run starts, so a refused call
// changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend_traits.h"
#include "core/capabilities/execution_record.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/physics/photon_emission.h"

namespace vorn {

// (photons done, photons in total, elapsed milliseconds); may be empty.
using PhotonRunProgress = std::function<void(std::int64_t, std::int64_t, float)>;

struct OpticalForwardRequest {
    std::int32_t nx = 1, ny = 1;
    std::vector<float> layer_heights;  // boundaries in z: layers = size - 1
    std::int64_t num_photons = 0;
    std::int32_t num_bands = 1;
    bool per_leaf = false;
    std::vector<float> brf_directions;  // (x, y, z) per direction, at least 3 x num_brf_dirs values
    std::int32_t num_brf_dirs = 0;
    float prob_sun = 1.0f;
    std::int32_t max_depth = 16;
    std::int32_t rr_depth = 3;
    std::int32_t num_threads = 0;  // below 1: every hardware thread
    std::int32_t terrain_instance_id = -1;  // below 0: no terrain
    // Device runs book only what is asked for: the grid split by source and
    // the incident power (the CPU module books both in media scenes).
    bool decompose = false;
    bool track_incident = false;
    PhotonRunProgress progress;

    std::int32_t layers() const { return static_cast<std::int32_t>(layer_heights.size()) - 1; }
};

// Power per band (photon weight sums, W with W m^-2 sources and metres). An
// output the run does not produce stays empty.
struct OpticalForwardResult {
    std::vector<float> grid;      // [layers, ny, nx, bands]
    std::vector<float> leaf;      // per triangle, then per medium, bands values each
    std::vector<float> brf;       // [num_brf_dirs, bands]
    std::vector<float> albedo;    // [bands] each, from here on
    std::vector<float> terrain;
    std::vector<float> escaped;
    std::vector<float> incident;
    std::vector<float> grid_direct;   // grid parts of sun and sky photons
    std::vector<float> grid_diffuse;
    std::int32_t nx = 0, ny = 0, layers = 0, bands = 0;
    ExecutionRecord execution;
};

// The flux runs book every hit on instance 0 (a scene's ground, added
// first) as terrain unless told otherwise.
inline constexpr std::int32_t kFluxTerrainInstance = 0;

struct OpticalFluxRequest {
    std::int32_t nx = 0, ny = 0;
    std::int64_t num_photons = 0;
    std::int32_t num_bands = 0;
    float prob_sun = 1.0f;
    std::int32_t max_bounces = 0;  // interactions recorded per photon; 0: all
    std::int32_t max_depth = 16;
    std::int32_t rr_depth = 5;
    std::int32_t num_threads = 0;
    bool decompose = false;
    std::int32_t terrain_instance_id = kFluxTerrainInstance;  // below 0: no terrain
    PhotonRunProgress progress;
};

struct OpticalFluxResult {
    std::vector<float> downwelling;  // [ny, nx, bands]
    std::vector<float> upwelling;
    std::vector<float> downwelling_direct;   // with decompose
    std::vector<float> downwelling_diffuse;
    std::int32_t nx = 0, ny = 0, bands = 0;
    ExecutionRecord execution;
    std::vector<float> grid;  // media scenes: [ny, nx, bands]
    std::vector<float> leaf;
    std::vector<float> terrain;  // [bands] each
    std::vector<float> escaped;
    std::vector<float> incident;
    std::vector<float> grid_direct;
    std::vector<float> grid_diffuse;
};

struct FourComponentRequest {
    std::int32_t num_samples = 64;
    std::int32_t terrain_instance_id = -1;
    std::int32_t num_threads = 0;
};

enum FourComponentLabel : std::uint8_t {
    kLabelNothing = 0,
    kLabelSunlitTerrain = 1,
    kLabelSunlitVegetation = 2,
    kLabelShadedTerrain = 3,
    kLabelShadedVegetation = 4,
};

struct FourComponentResult {
    std::vector<std::uint8_t> labels;  // [height, width]
    std::vector<float> fractions;      // [height, width, 4] in label order
    std::int32_t width = 0, height = 0;
    ExecutionRecord execution;
};

// Most worker threads a run may be asked for: four per hardware thread.
std::int32_t max_run_threads();

// Each throws before anything runs: std::runtime_error for too few layer
// boundaries, std::invalid_argument for sizes, counts, directions and layer
// boundaries that are not finite and strictly increasing,
// std::overflow_error for grids beyond the signed 32-bit index range.
void check_forward_request(const OpticalForwardRequest& request);
void check_flux_request(const OpticalFluxRequest& request, const BackendTraits& backend);
void check_four_component_request(const FourComponentRequest& request);

// The share of photons launched from the sun is a probability: NaN or a
// value outside [0, 1] is refused (std::invalid_argument), since emission
// would clamp it silently and the host's incident would not match.
void check_prob_sun(float prob_sun);

// A negative photon count would launch nothing and return zeros: refused
// (std::invalid_argument "num_photons must not be negative (got N)").
void check_photon_count(std::int64_t num_photons);

// Photon runs trace the scene's first num_bands bands (check_scene_band_count
// refuses more, core/capabilities/scene_band_count.h). A run that traces all
// of the scene's bands answers for fewer by keeping the first `bands` of every
// band row (band fastest) of its result, which are what a run over only those
// bands gives.
void keep_leading_bands(OpticalForwardResult& result, std::int32_t bands);
void keep_leading_bands(OpticalFluxResult& result, std::int32_t bands);

// A photon run's result values live as float64 sums, then float32 values and
// NumPy arrays: a run whose `values` would need more than the machine's
// physical memory is refused (MemoryLimitExceeded, MemoryError in Python:
// "<run> needs N bytes of memory but the machine has M bytes of physical
// memory") before anything is allocated, rather than ended by the
// system's out-of-memory killer. Count `values` with saturating_product and
// saturating_sum (core/capabilities/memory_limit.h).
void check_photon_result_memory(std::uint64_t values, const char* run);

// The parts of those checks a module's run makes itself. A grid of layers x
// ny x nx cells of `bands` values, indexed with signed 32-bit indices:
// std::invalid_argument "<what> grid dimensions and band count must be
// positive", std::overflow_error "<what> grid element count exceeds signed
// device index range". Observation directions: 3 values each.
void check_photon_grid(const char* what, std::int64_t nx, std::int64_t ny, std::int64_t layers, std::int64_t bands);
void check_brf_direction_count(const OpticalForwardRequest& request);

// The message of a photon run (`run`: "forward", "flux") that met a path
// the media walks cannot follow, with the transport error bits.
std::string photon_media_failure_message(const char* run, std::uint32_t flags);

// Horizontal extent of a photon run's grid: the periodic tile when both its
// sizes are set, else the orthographic sensor's footprint.
struct PhotonGridExtent {
    float width = 0.0f, height = 0.0f;
};
PhotonGridExtent photon_grid_extent(const scene::SceneContent& content);

// The flux maps need a usable extent (std::invalid_argument otherwise).
void check_flux_extent(const PhotonGridExtent& extent);

// A reflectance-factor run images the footprint X by Y for every
// direction: the periodic cell of set_repetitive along each axis where it is
// set, else the orthographic sensor's ortho width and height. A zero or
// non-finite footprint would turn every image into a reflectance factor of
// 0, so it is refused (std::invalid_argument, the message led by `prefix`,
// e.g. "Vulkan ") before any direction runs.
void check_brf_footprint(float x_size, float y_size, const char* prefix);

// The footprint of a scene that does not repeat is [0, X] x [0, Y] from the
// world origin, the camera over (X/2, Y/2), wherever the scene's own sensor
// looks: a plot laid out elsewhere is measured at the wrong place without
// any error. Returns the warning for `run` (the call's Python name) when the
// scene does not repeat and its sensor is orthographic with its view centred
// (where its axis meets the measurement plane) more than 0.1 % of the
// footprint away from (X/2, Y/2); the text names both centres. Else empty,
// also when the footprint is unusable (the run refuses it).
std::string brf_sensor_centre_warning(const scene::SceneContent& content, const char* run);

// Passes (samples per pixel) of every direction of a reflectance-factor run,
// the one rule of every module: whole passes of 1024 photons (one per pixel
// of the 32 x 32 image of a direction) up to the photons asked, spread over
// the directions, and never fewer than 16. A budget that asks for more
// passes than a run can count, kMaxBrfPasses, is refused
// (std::invalid_argument, the message led by `prefix`).
inline constexpr std::int64_t kBrfPixelsPerPass = 1024;
inline constexpr std::int32_t kMinBrfPasses = 16;
inline constexpr std::int32_t kMaxBrfPasses = 2147483632;  // the largest multiple of 16 in int32
std::int32_t brf_passes_per_direction(std::int64_t num_photons, std::int64_t directions, const char* prefix);

// Photons of a repetitive scene start just above its measurement plane, so
// a plane below the top of the scene's geometry (max_height, the top of its
// world bounds) would start them inside the scene, and whatever lies above
// the plane would never be lit. Such a run is refused before any photon with
// std::invalid_argument naming set_measurement_plane and max_height. Bounded
// scenes launch from their box and are not affected.
void check_photon_launch_plane(const scene::SceneContent& content, float max_height);

// What emission reads of the scene; views its spectral table, so it lives no
// longer than the content. box_lo and box_hi are the scene's world bounds.
physics::PhotonSources photon_sources(const scene::SceneContent& content, physics::Vec3 box_lo, physics::Vec3 box_hi);

}  // namespace vorn
