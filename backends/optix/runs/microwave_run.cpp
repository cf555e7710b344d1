#include "backends/optix/runs/microwave_run.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/microwave_params.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/microwave_hulls.h"
#include "core/capabilities/microwave_inputs.h"
#include "core/capabilities/microwave_soil.h"
#include "core/capabilities/microwave_trunk.h"
#include "core/capabilities/run_counts.h"
#include "core/physics/camera.h"
#include "core/physics/pcg32.h"
#include "core/transport/backward_path.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;

namespace {

constexpr std::size_t kHitRecordBytes = 112;
constexpr std::size_t kRngBytes = 16;

// The check labels of one run kind.
struct MicrowaveLabels {
    const char *film, *hits, *rngs, *rngs_up, *film_zero, *lut, *cts, *dphi, *lut_up, *cts_up, *dphi_up, *specular,
        *specular_up, *mats, *mats_up, *map, *map_up, *params, *params_up, *launch, *sync, *download;
};

constexpr MicrowaveLabels kPassiveLabels{
    "mw film",     "mw hits",       "mw rngs",     "mw rngs up",      "mw film zero", "mw mueller lut",
    "mw cdf cts",  "mw cdf dphi",   "mw lut up",   "mw cct up",       "mw cph up",    "mw specular lut",
    "mw specular up", "mw mats",    "mw mats up",  "mw map",          "mw map up",    "mw params",
    "mw params up", "launch mw",    "sync mw",     "download mw"};

constexpr MicrowaveLabels kActiveLabels{
    "mw active film",         "mw active hits",       "mw active rngs",        "mw active rngs up",
    "mw active film zero",    "mw active lut M",      "mw active lut Cct",     "mw active lut Cph",
    "mw active lut M up",     "mw active lut Cct up", "mw active lut Cph up",  "mw active specular lut",
    "mw active specular up",  "mw active mats",       "mw active mats up",     "mw active map",
    "mw active map up",       "mw active params",     "mw active params up",   "launch mw active",
    "sync mw active",         "download mw active"};

// The values a table of these extents holds (never negative: checked first).
std::size_t product(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
    const char* what = "microwave material table extents";
    return static_cast<std::size_t>(count_product(count_product(a, b, what), c, what));
}

// Every table of a material must hold what its extents say: the programs
// read that many values.
void check_material_tables(const MicrowaveMaterial& m, std::size_t index) {
    const std::string which = "microwave material " + std::to_string(index);
    if (m.n_cti < 0 || m.n_cts < 0 || m.n_dphi < 0 || m.n_cos < 0) {
        throw std::invalid_argument(which + ": table extents must not be negative");
    }
    if (!m.mueller_lut.empty()) {
        if (m.mueller_lut.size() < product(m.n_cti, m.n_cts, m.n_dphi * std::int64_t{16}) ||
            m.cdf_cts.size() < product(m.n_cti, m.n_cts) || m.cdf_dphi.size() < product(m.n_cti, m.n_cts, m.n_dphi)) {
            throw std::invalid_argument(which + ": Mueller table or cdfs shorter than their extents");
        }
    }
    if (!m.specular_mueller.empty() && m.specular_mueller.size() < product(m.n_cos, 16)) {
        throw std::invalid_argument(which + ": specular table shorter than n_cos x 16 values");
    }
}

optix::MicrowaveMaterialRecord material_record(const MicrowaveMaterial& m) {
    optix::MicrowaveMaterialRecord r{};
    unsigned char* b = r.bytes;
    std::memcpy(b, &m.kind, sizeof m.kind);
    if (m.kind == optix::kMicrowaveSoil) {
        std::memcpy(b + 8, m.params.data(), 9 * sizeof(float));
        // Truncated toward zero; a selector beyond int32 cannot select a model.
        const float s = m.params[9];
        const std::int32_t selector =
            s > -2147483648.0f && s < 2147483648.0f ? static_cast<std::int32_t>(s) : std::int32_t{-1};
        std::memcpy(b + 44, &selector, sizeof selector);
        const float rms = m.params[10] > 0.0f ? m.params[10] : 0.008f;
        const float eleventh = m.params[11] > 0.0f ? m.params[11] : 0.04f;
        std::memcpy(b + 48, &rms, sizeof rms);
        std::memcpy(b + 52, &eleventh, sizeof eleventh);
    } else if (m.kind == optix::kMicrowaveVegetation) {
        std::memcpy(b + 8, m.params.data(), 8 * sizeof(float));
    } else if (m.kind == optix::kMicrowaveTrunk) {
        std::memcpy(b + 8, m.params.data(), 7 * sizeof(float));
    }
    return r;
}

void store_address(optix::MicrowaveMaterialRecord& r, std::size_t offset, const DeviceBuffer& b) {
    const std::uint64_t a = b.address();
    std::memcpy(r.bytes + offset, &a, sizeof a);
}

// Entries of a trunk's backscatter table over the cosine between a ray
// and its axis, 0 to 1: the finite length's lobes are a few hundredths of
// a cosine wide at L band, and the table follows them to 1e-4.
constexpr std::int32_t kTrunkBackscatterEntries = 4097;

// [HH, HV, VH, VV] per material and entry (zeros but for trunks), or
// nothing when the request has no trunk.
std::vector<float> trunk_backscatter_rows(const MicrowaveRequest& q) {
    bool any = false;
    for (const MicrowaveMaterial& m : q.materials) any = any || m.kind == optix::kMicrowaveTrunk;
    if (!any) return {};
    const std::size_t per = static_cast<std::size_t>(kTrunkBackscatterEntries) * 4;
    std::vector<float> rows(q.materials.size() * per, 0.0f);
    std::vector<float> cosines(kTrunkBackscatterEntries);
    for (std::int32_t e = 0; e < kTrunkBackscatterEntries; ++e)
        cosines[static_cast<std::size_t>(e)] = static_cast<float>(e) / float(kTrunkBackscatterEntries - 1);
    for (std::size_t i = 0; i < q.materials.size(); ++i) {
        const MicrowaveMaterial& m = q.materials[i];
        if (m.kind != optix::kMicrowaveTrunk) continue;
        const std::vector<float> trunk(m.params.begin(), m.params.begin() + kTrunkParameterCount);
        const std::vector<float> values = evaluate_microwave_trunk_backscatter(q.frequency, trunk, cosines);
        std::copy(values.begin(), values.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * per));
    }
    return rows;
}

// The physical values of the request (microwave_inputs.h): the air's
// temperature and optical depth, every soil, vegetation and trunk row.
void check_physical_inputs(const MicrowaveRequest& q) {
    check_microwave_input("air_temperature", q.air_temperature, MicrowaveBound::kTemperature);
    check_microwave_input("atm_tau", q.atm_tau, MicrowaveBound::kDepth);
    std::size_t row[4] = {0, 0, 0, 0};
    for (const MicrowaveMaterial& m : q.materials) {
        const std::size_t r = row[m.kind & 3]++;
        if (m.kind == optix::kMicrowaveSoil) {
            check_microwave_soil_row(m.params.data(), "mw_soil_params[" + std::to_string(r) + ", ",
                                     {kSoilSand, kSoilClay, kSoilMoisture, kSoilSurfaceKelvin, kSoilDeepKelvin});
        } else if (m.kind == optix::kMicrowaveVegetation) {
            check_microwave_vegetation_row(m.params.data(), "mw_veg_params[" + std::to_string(r) + ", ");
        } else if (m.kind == optix::kMicrowaveTrunk) {
            check_microwave_trunk_row(m.params.data(), "mw_trunk_params[" + std::to_string(r) + ", ", true);
        }
    }
}

// Which optical materials the map sends to a vegetation row.
std::vector<bool> vegetation_materials(const MicrowaveRequest& q) {
    std::vector<bool> vegetation(q.material_map.size());
    for (std::size_t m = 0; m < vegetation.size(); ++m) {
        const std::int32_t row = q.material_map[m];
        vegetation[m] = row >= 0 && q.materials[static_cast<std::size_t>(row)].kind == optix::kMicrowaveVegetation;
    }
    return vegetation;
}

// A map, when given, covers every optical material a mesh uses: one it
// does not cover would be a black body.
void check_map_covers_scene(const scene::SceneContent& content, const MicrowaveRequest& q) {
    if (q.material_map.empty()) return;
    for (const scene::SceneMesh& mesh : content.geometry.meshes) {
        if (mesh.material >= 0 && static_cast<std::size_t>(mesh.material) < q.material_map.size()) continue;
        throw std::invalid_argument("material_map has " + std::to_string(q.material_map.size()) +
                                    " entries, but the scene's meshes use optical material " +
                                    std::to_string(mesh.material) +
                                    ": give one entry per optical material (-1 for none)");
    }
}

// The active run models the backscatter of soil and trunk surfaces; it
// refuses a map that gives any optical material a vegetation row before it
// traces anything.
void check_active_materials(const MicrowaveRequest& q) {
    const std::vector<bool> vegetation = vegetation_materials(q);
    for (std::size_t m = 0; m < vegetation.size(); ++m) {
        if (!vegetation[m]) continue;
        throw std::invalid_argument(
            "simulate_active_microwave models single-bounce backscatter of soil and trunk surfaces; material_map[" +
            std::to_string(m) + "] names a vegetation row (mw_veg_params), whose volume scattering it does not "
            "model: map vegetation to -1 here (the Vulkan run_microwave_wavefront gives its first-order "
            "backscatter). No fallback was performed.");
    }
}

// The hulls the walk can model, and a sensor whose rays start outside them
// (microwave_hulls.h): the pixel centres' camera rays.
void check_hulls(const scene::SceneContent& content, const MicrowaveRequest& q, const scene::SceneLaunchBlock& block) {
    const std::vector<bool> vegetation = vegetation_materials(q);
    check_microwave_hull_tiles(content, vegetation);
    const physics::CameraModel camera = transport::camera_model(block.sensor, block.sensor_tail);
    const std::size_t width = static_cast<std::size_t>(block.sensor.width);
    std::vector<float> origins(3 * width * static_cast<std::size_t>(block.sensor.height));
    std::vector<bool> none(origins.size() / 3);
    for (std::size_t k = 0; k < none.size(); ++k) {
        const physics::CameraRay ray = physics::generate_camera_ray(
            camera, static_cast<std::int32_t>(k % width), static_cast<std::int32_t>(k / width), 0.5f, 0.5f);
        none[k] = !ray.valid;
        origins[3 * k] = ray.origin.x, origins[3 * k + 1] = ray.origin.y, origins[3 * k + 2] = ray.origin.z;
    }
    std::string hull;
    const std::int64_t k = first_point_in_microwave_hull(content, vegetation, origins.data(), none.size(), 3, &none,
                                                         hull);
    if (k < 0) return;
    const float* o = &origins[3 * static_cast<std::size_t>(k)];
    throw std::invalid_argument("the sensor's ray of pixel (" + std::to_string(k % width) + ", " +
                                std::to_string(k / width) + ") starts at (" + std::to_string(o[0]) + ", " +
                                std::to_string(o[1]) + ", " + std::to_string(o[2]) +
                                "), inside the vegetation hull of " + hull +
                                ": microwave rays start outside every hull (a path knows no medium at its start); "
                                "place the sensor outside it");
}

// What the run refuses, all before any device work: settings no model
// fills, tables shorter than their extents, a map that names no row or
// does not cover the scene, physical values in the wrong units, vegetation
// in the active run, hulls the walk cannot model and a sensor inside one,
// an image without pixels.
void check_request(const SceneManager& scene, const MicrowaveRequest& q, bool active,
                   const scene::SceneLaunchBlock& block) {
    check_microwave_channels(q.n_channels, active);
    check_microwave_frequency(q.frequency);
    if (q.spp < 1) throw std::invalid_argument("spp must be at least 1");
    for (std::size_t i = 0; i < q.materials.size(); ++i) check_material_tables(q.materials[i], i);
    check_microwave_material_map(q.material_map, q.materials.size());
    if (q.materials.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        q.material_map.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("too many microwave materials");
    }
    check_map_covers_scene(scene.content(), q);
    check_physical_inputs(q);
    if (active) check_active_materials(q);
    // An empty image would size the film and streams by zero or a negative count.
    const std::int32_t width = block.sensor.width, height = block.sensor.height;
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("microwave runs need a sensor with a positive image width and height");
    }
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (pixels > std::numeric_limits<std::int32_t>::max() ||
        static_cast<std::uint64_t>(pixels) * static_cast<std::uint64_t>(q.n_channels) >
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("microwave image holds too many pixels and channels to index");
    }
    check_hulls(scene.content(), q, block);
}

// The run's pipelines and binding tables.
void prepare_pipelines(Simulator& simulator, SceneManager& scene, bool active) {
    simulator.init();
    simulator.ensure_passive_microwave_pipeline();
    simulator.build_microwave_sbt(scene);
    if (active) {
        // The active table shares the passive miss and hit records just rebuilt.
        simulator.ensure_active_microwave_pipeline();
        simulator.build_active_microwave_sbt(scene);
    }
}

// The film, hit records and random streams of an image of `pixels` pixels
// (kept while the shape holds), every stream seeded from its pixel's index
// (the same call gives the same image) and the film zeroed.
void prepare_image(Simulator::MicrowaveRunBuffers& kept, std::int64_t pixels, std::int32_t channels,
                   const MicrowaveLabels& l) {
    const std::size_t count = static_cast<std::size_t>(pixels);
    const std::size_t values = count * static_cast<std::size_t>(channels);
    if (pixels != kept.pixels || channels != kept.channels || !kept.film) {
        DeviceBuffer film = DeviceBuffer::allocate(values * sizeof(float), l.film);
        DeviceBuffer hits = DeviceBuffer::allocate(count * kHitRecordBytes, l.hits);
        DeviceBuffer rngs = DeviceBuffer::allocate(count * kRngBytes, l.rngs);
        kept.film = std::move(film);
        kept.hits = std::move(hits);
        kept.rngs = std::move(rngs);
        kept.pixels = pixels;
        kept.channels = channels;
    }
    std::vector<std::uint64_t> streams(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        physics::Pcg32 rng;
        rng.seed(17 * static_cast<std::uint64_t>(i) + 31, 13 * static_cast<std::uint64_t>(i) + 7);
        streams[2 * i] = rng.state;
        streams[2 * i + 1] = rng.increment;
    }
    platform::copy_host_to_device(kept.rngs.get(), streams.data(), count * kRngBytes, l.rngs_up);
    platform::device_memset(kept.film.get(), 0, values * sizeof(float), l.film_zero);
}

// The material records with their Mueller and specular tables, and the
// material map (a request without them passes none).
void upload_materials(Simulator::MicrowaveRunBuffers& kept, const MicrowaveRequest& q, const MicrowaveLabels& l) {
    if (!q.materials.empty()) {
        std::vector<optix::MicrowaveMaterialRecord> records;
        records.reserve(q.materials.size());
        for (const MicrowaveMaterial& m : q.materials) records.push_back(material_record(m));
        const std::size_t n = q.materials.size();
        for (auto* list : {&kept.lut, &kept.cdf_cts, &kept.cdf_dphi, &kept.specular}) {
            list->clear();
            list->resize(n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const MicrowaveMaterial& m = q.materials[i];
            const bool tabled = m.kind == optix::kMicrowaveVegetation || m.kind == optix::kMicrowaveTrunk;
            if (tabled && !m.mueller_lut.empty()) {
                kept.lut[i] = DeviceBuffer::upload(m.mueller_lut.data(), product(m.n_cti, m.n_cts, m.n_dphi) * 16 * 4,
                                                   l.lut, l.lut_up);
                kept.cdf_cts[i] =
                    DeviceBuffer::upload(m.cdf_cts.data(), product(m.n_cti, m.n_cts) * 4, l.cts, l.cts_up);
                kept.cdf_dphi[i] = DeviceBuffer::upload(m.cdf_dphi.data(), product(m.n_cti, m.n_cts, m.n_dphi) * 4,
                                                        l.dphi, l.dphi_up);
                store_address(records[i], 40, kept.lut[i]);
                store_address(records[i], 48, kept.cdf_cts[i]);
                store_address(records[i], 56, kept.cdf_dphi[i]);
                const std::int32_t extents[3] = {m.n_cti, m.n_cts, m.n_dphi};
                std::memcpy(records[i].bytes + 64, extents, sizeof extents);
            }
            if (m.kind == optix::kMicrowaveTrunk && !m.specular_mueller.empty() && m.n_cos > 0) {
                kept.specular[i] = DeviceBuffer::upload(m.specular_mueller.data(), product(m.n_cos, 16) * 4,
                                                        l.specular, l.specular_up);
                store_address(records[i], 80, kept.specular[i]);
                std::memcpy(records[i].bytes + 88, &m.n_cos, sizeof m.n_cos);
            }
        }
        if (static_cast<std::int64_t>(n) != kept.material_count || !kept.materials) {
            kept.materials.release();
            kept.material_count = 0;
            kept.materials = DeviceBuffer::allocate(n * sizeof(optix::MicrowaveMaterialRecord), l.mats);
            kept.material_count = static_cast<std::int64_t>(n);
        }
        platform::copy_host_to_device(kept.materials.get(), records.data(), n * sizeof(optix::MicrowaveMaterialRecord),
                                      l.mats_up);
    }
    if (!q.material_map.empty()) {
        kept.map.release();
        kept.map = DeviceBuffer::upload(q.material_map, l.map, l.map_up);
    }
}

// The launch's parameter block over the kept buffers.
optix::MicrowaveLaunchParams launch_params(const Simulator::MicrowaveRunBuffers& kept, const MicrowaveRequest& q,
                                           const scene::SceneLaunchBlock& block) {
    optix::MicrowaveLaunchParams p;
    std::memset(&p, 0, sizeof p);
    p.film = kept.film.address();
    p.width = block.sensor.width;
    p.height = block.sensor.height;
    p.n_channels = q.n_channels;
    p.handle = block.ias_handle;
    // A request without materials or without a map runs without them, never
    // with those of an earlier run.
    p.materials = q.materials.empty() ? 0 : kept.materials.address();
    p.material_count = static_cast<std::int32_t>(q.materials.size());
    p.map = q.material_map.empty() ? 0 : kept.map.address();
    p.map_count = static_cast<std::int32_t>(q.material_map.size());
    p.frequency = q.frequency;
    p.wavelength = 2.998e8f / q.frequency;
    p.air_temperature = q.air_temperature;
    p.atm_tau = q.atm_tau;
    p.sensor = block.sensor;
    p.sensor_tail = block.sensor_tail;
    p.max_depth = q.max_depth;
    p.spp = q.spp;
    p.hits = kept.hits.address();
    p.rngs = kept.rngs.address();
    p.pixels = block.sensor.width * block.sensor.height;
    p.scene_x_size = block.scene_x_size;
    p.scene_y_size = block.scene_y_size;
    p.top = block.extent_max[2];
    p.num_repetitions = block.num_repetitions;
    return p;
}

// One launch over the image of the parameter block `p` (uploaded), then
// the device synchronised.
void launch_image(Simulator& simulator, SceneManager& scene, const Simulator::MicrowaveRunBuffers& kept,
                  const optix::MicrowaveLaunchParams& p, bool active, const MicrowaveLabels& l) {
    const platform::OptixPipeline pipeline =
        active ? simulator.active_microwave_pipeline() : simulator.passive_microwave_pipeline();
    const platform::OptixShaderBindingTable& table =
        active ? simulator.active_microwave_sbt() : simulator.microwave_sbt();
    platform::check_optix(platform::optix_api().launch(pipeline, scene.context().stream(), kept.params.address(),
                                                       sizeof p, &table, static_cast<unsigned>(p.width),
                                                       static_cast<unsigned>(p.height), 1),
                          l.launch);
    platform::check_cuda(platform::cuda_device_synchronize(), l.sync);
}

std::vector<float> run_microwave(Simulator& simulator, SceneManager& scene, const MicrowaveRequest& q, bool active) {
    const MicrowaveLabels& l = active ? kActiveLabels : kPassiveLabels;
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    const scene::SceneLaunchBlock block = scene.build_scene_launch_block();
    check_request(scene, q, active, block);

    prepare_pipelines(simulator, scene, active);
    Simulator::MicrowaveRunBuffers& kept = simulator.microwave_run_buffers();
    const std::int64_t pixels = static_cast<std::int64_t>(block.sensor.width) * block.sensor.height;
    prepare_image(kept, pixels, q.n_channels, l);
    upload_materials(kept, q, l);
    if (!kept.params) kept.params = DeviceBuffer::allocate(sizeof(optix::MicrowaveLaunchParams), l.params);
    optix::MicrowaveLaunchParams p = launch_params(kept, q, block);
    // The active launch reads each trunk's backscatter from a table of the
    // finite-cylinder model.
    DeviceBuffer trunk_table;
    if (active) {
        const std::vector<float> rows = trunk_backscatter_rows(q);
        if (!rows.empty()) {
            trunk_table = DeviceBuffer::upload(rows, "mw active trunk backscatter", "mw active trunk backscatter up");
            p.trunk_backscatter = trunk_table.address();
            p.trunk_entries = kTrunkBackscatterEntries;
        }
    }
    platform::copy_host_to_device(kept.params.get(), &p, sizeof p, l.params_up);
    launch_image(simulator, scene, kept, p, active, l);
    const std::size_t values = static_cast<std::size_t>(pixels) * static_cast<std::size_t>(q.n_channels);
    std::vector<float> image(values);
    platform::copy_device_to_host(image.data(), kept.film.get(), values * sizeof(float), l.download);
    return image;
}

}  // namespace

std::vector<float> run_passive_microwave(Simulator& simulator, SceneManager& scene, const MicrowaveRequest& request) {
    return run_microwave(simulator, scene, request, false);
}

std::vector<float> run_active_microwave(Simulator& simulator, SceneManager& scene, const MicrowaveRequest& request) {
    return run_microwave(simulator, scene, request, true);
}

}  // namespace vorn
