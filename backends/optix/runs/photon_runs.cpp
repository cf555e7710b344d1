/*
 * Traces photons through a built scene on the GPU, for absorption grids and flux maps, and
 * classifies the pixels of an orthographic image. Each run checks scene and request, gets its
 * pipeline, rebuilds the shared optical records, copies their table with its own ray generation
 * record, fills one parameter block, launches, reads the transport status and downloads the sums.
 * The photon runs split their work into batches that add to the same zeroed float64 buffers; the
 * image takes a single launch. Large buffers and tables live in the simulator and are replaced or
 * reused by the next run, so runs on one simulator must not overlap.
 */
#include "backends/optix/runs/photon_runs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/backend_record.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/photon_params.h"
#include "backends/optix/runs/backward_run.h"
#include "backends/optix/runs/device_reads.h"
#include "backends/optix/runs/launch_support.h"
#include "backends/optix/scene/device_buffer.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/max_depth_override.h"
#include "core/capabilities/memory_limit.h"
#include "core/capabilities/scene_band_count.h"
#include "core/physics/vec3.h"
#include "core/processes/field_program.h"
#include "core/runtime/worker_pool.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;
using optix::raygen_record;
using optix::transport_status;
using optix::transport_status_word;
using Clock = std::chrono::steady_clock;

namespace {

// Forward runs pass 5 as the roulette depth, as the backward run does.
constexpr std::int32_t kForwardRouletteDepth = 5;
// Sides of a grid that neither a sensor footprint nor a periodic tile sizes.
constexpr float kDefaultGridSide = 30.0f;
// Bytes reserved per pixel for the hit records of the four-component launch. The buffer is sized
// from this number alone, so it must stay at least as large as the record the device programs
// store.
constexpr std::size_t kPathHitBytes = 112;

// Measured on the steady clock, so a change of the system time during a long run cannot make the
// result jump or turn negative.
float milliseconds_since(Clock::time_point start) {
    return static_cast<float>(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The run fills every band of the scene and answers for the request's
// first num_bands of them: at least one, and no more than the scene holds.
void check_num_bands(std::int32_t requested, std::int32_t scene_bands) {
    // Tested apart from the scene's band count, so that zero or a negative request gets a message
    // of its own.
    if (requested < 1) {
        throw std::invalid_argument("num_bands (" + std::to_string(requested) + ") must be at least 1");
    }
    check_scene_band_count("num_bands", requested, scene_bands);
}

// The light the photons are launched with, checked before any device work.
void check_photon_request(std::int64_t num_photons, float prob_sun) {
    check_photon_count(num_photons);
    check_prob_sun(prob_sun);
}

// The forward run's result values: per band the grid (and its parts), the
// leaf rows, the directions and the budgets.
std::uint64_t forward_result_values(const SceneManager& scene, const OpticalForwardRequest& r, std::int32_t layers,
                                    std::int32_t bands) {
    // Counts one row per triangle over all instances plus one per medium, the same rows the run
    // later joins in the leaf result. Instances with 100 and 50 triangles and 2 media give 152
    // rows.
    std::uint64_t leaf_rows = 0;
    if (r.per_leaf) {
        for (const std::int32_t n : scene.instance_triangle_counts()) {
            // A negative count is taken as zero; cast as it stands, it would wrap to a huge
            // unsigned number.
            leaf_rows += static_cast<std::uint64_t>(std::max(n, 0));
        }
        leaf_rows += scene.content().media.media.size();
    }
    // Saturating arithmetic holds an oversized product at the largest value. A wrapped product
    // could come out small and slip through the memory check.
    const std::uint64_t cells = saturating_product(
        {static_cast<std::uint64_t>(r.nx), static_cast<std::uint64_t>(r.ny), static_cast<std::uint64_t>(layers)});
    // The 4 stands for the terrain, albedo, escaped and incident values, counted whether or not
    // the request wants them. With 300 cells, decompose on, 152 leaf rows and no directions, a
    // band takes 900 + 152 + 0 + 4 = 1056 values.
    const std::uint64_t per_band = saturating_sum({saturating_product({cells, r.decompose ? 3u : 1u}), leaf_rows,
                                                   static_cast<std::uint64_t>(std::max(r.num_brf_dirs, 0)), 4});
    return saturating_product({per_band, static_cast<std::uint64_t>(bands)});
}

// What the device programs read must lie in the scene's tables, and photons
// must start above everything of a periodic scene.
void check_photon_scene(const SceneManager& scene) {
    optix::check_spectral_reads(scene.content());
    check_photon_launch_plane(scene.content(), scene.aabb()[5]);
}

// The float64 sums as the result's float32 values, unscaled.
std::vector<float> download_sums(const DeviceBuffer& b, std::size_t values, const char* label) {
    // The host vector starts at zero, so a buffer that was not allocated yields zeros of the
    // expected length instead of a failed copy. Narrowing to float32 happens here, after all
    // photons have been added in float64.
    std::vector<double> sums(values, 0.0);
    if (values > 0 && b) platform::copy_device_to_host(sums.data(), b.get(), values * sizeof(double), label);
    return std::vector<float>(sums.begin(), sums.end());
}

// What forward and flux batches share: the path buffers, the launch shape
// and the photon-independent fields.
struct BatchShape {
    std::int64_t items = 0;  // photons of a full batch
    // Launch width of every batch; a shorter last batch keeps it and lowers the height instead.
    std::int32_t width = 0;
};

// Sizes the simulator's path buffers once for a full batch. The batches run one after another and
// reuse them, so device memory depends on the batch size and not on the photon count.
BatchShape prepare_batches(Simulator& simulator, std::int64_t photons, std::int32_t bands) {
    const auto [items, width] = launch_batch_shape(photons, bands);
    simulator.ensure_path_buffers(static_cast<std::int32_t>(items), 1);
    // Each photon keeps its band weights in float64: two float32 slots per band.
    simulator.ensure_dynamic_spectrum_buffers(static_cast<std::int32_t>(2 * items), bands, false);
    return {items, width};
}

// Takes the device addresses as they stand at the call, so it must run after prepare_batches has
// sized the buffers. An address read earlier could belong to a buffer that has since been
// replaced.
void fill_path_fields(const Simulator& simulator, std::int32_t bands, std::int32_t max_depth, std::int32_t rr_depth,
                      optix::PhotonRunFields& f) {
    f.hits = simulator.hits().address();
    f.rngs = simulator.rngs().address();
    f.bands = bands;
    f.tp = simulator.throughput().address();
    f.rad = simulator.radiance().address();
    f.dynamic_throughput = simulator.dynamic_throughput().address();
    f.dynamic_radiance = 0;
    f.max_depth = max_depth;
    f.rr_depth = rr_depth;
    f.one = 1;
}

// The step labels of one run's batches.
struct BatchLabels {
    const char* params;
    const char* launch;
    const char* sync;
};

// Launches the photons 0 .. photons - 1 in batches; progress and the Ctrl-C
// check follow every synchronised batch. Returns the number of batches.
std::int64_t launch_batches(Simulator& simulator, SceneManager& scene, platform::OptixPipeline pipeline,
                            const platform::OptixShaderBindingTable& table, std::int64_t photons, BatchShape shape,
                            scene::LaunchParams& params, optix::PhotonRunHeader& h, optix::PhotonRunFields& f,
                            const PhotonRunProgress& progress, Clock::time_point start, const BatchLabels& labels) {
    const auto& api = platform::optix_api();
    const DeviceBuffer& params_buffer = simulator.params();
    std::int64_t done = 0, batch = 0;
    while (done < photons) {
        // The last batch takes what is left: 2500 photons in batches of 1000 run as 1000, 1000 and
        // 500.
        const std::int64_t n = std::min(photons - done, shape.items);
        // Rounds up to whole rows. With a width of 400, 500 photons need (500 + 399) / 400 = 2
        // rows.
        const std::int64_t height = (n + shape.width - 1) / shape.width;
        h.width = shape.width;
        h.height = static_cast<std::int32_t>(height);
        // Photon numbers run on across batches, so each photon has one index in the whole run
        // however the run is split.
        h.first_photon = done;
        // Counts the full rectangle, which can exceed the photons of the batch: 2 rows of 400
        // launch 800 indices for 500 photons. The programs get both numbers, this one and
        // batch_photons, to tell the surplus indices apart.
        f.launched = static_cast<std::int32_t>(shape.width * height);
        f.batch = f.batch_again = static_cast<std::int32_t>(batch);
        f.batch_photons = static_cast<std::int32_t>(n);
        optix::store_photon_header(params, h);
        optix::store_photon_fields(params, f);
        // Header and fields change with every batch, so the whole block is uploaded again before
        // each launch.
        platform::copy_host_to_device(params_buffer.get(), &params, sizeof params, labels.params);
        platform::check_optix(api.launch(pipeline, scene.context().stream(), params_buffer.address(), sizeof params,
                                         &table, static_cast<unsigned>(shape.width), static_cast<unsigned>(height), 1),
                              labels.launch);
        // The launch is asynchronous. Waiting here means that progress reports finished photons,
        // and that an exception from the callback or the interrupt check cannot free the run's
        // buffers while the device still writes to them.
        platform::check_cuda(platform::cuda_device_synchronize(), labels.sync);
        ++batch;
        done += n;
        if (progress) progress(done, photons, milliseconds_since(start));
        runtime::check_interrupt();
    }
    return batch;
}

// Flushes at once, because stdout is block buffered when it goes to a file or a pipe and the line
// would otherwise show up late.
void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The forward grid spans the periodic tile of a repetitive scene (where its
// photons are launched), else the sensor's footprint, else 30 scene units
// along each side left unsized.
PhotonGridExtent forward_grid_extent(const scene::SceneContent& content) {
    PhotonGridExtent e = photon_grid_extent(content);
    // Written as a negated comparison so that NaN also falls back to the default, as do zero and
    // negative sizes. Each side is decided alone: a width of 12 with no height gives 12 by 30.
    if (!(e.width > 0.0f)) e.width = kDefaultGridSide;
    if (!(e.height > 0.0f)) e.height = kDefaultGridSide;
    return e;
}

// The flux maps span the periodic tile along each axis where it is sized,
// else the sensor's footprint.
PhotonGridExtent flux_map_extent(const scene::SceneLaunchBlock& block) {
    // Each axis picks its own source, so a scene tiled along x alone mixes the tile's width with
    // the sensor's height. There is no default side here; run_flux passes the extent to
    // check_flux_extent.
    return {block.scene_x_size > 0.0f ? block.scene_x_size : block.sensor.ortho_width,
            block.scene_y_size > 0.0f ? block.scene_y_size : block.sensor.ortho_height};
}

// The ground area one photon stands for, which turns photon sums into values per area. A 30 by 30
// extent with 1,000,000 photons gives 900 / 1,000,000 = 0.0009. The first cast makes the whole
// product float64.
double area_per_photon(PhotonGridExtent e, std::int64_t photons) {
    return photons > 0 ? static_cast<double>(e.width) * e.height / static_cast<double>(photons) : 0.0;
}

// What the forward and flux runs read of a built scene before their
// programs: its field-program requirements (checked against the scene), its
// launch block and which program variant it takes (constant: no media and
// the constant profile).
struct PhotonRunScene {
    // Refers to the scene's own content, not to a copy, so this struct must not outlive the scene
    // or be kept across a change to it.
    const scene::SceneContent& content;
    FieldProgramRequirements compiler;
    scene::SceneLaunchBlock block;
    bool media = false;
    bool constant = false;
};

// The two scene checks come first, since the content, its field requirements and the launch block
// are meaningful for a built scene alone. Both photon runs start here, so they refuse an unusable
// scene before they touch the device.
PhotonRunScene photon_run_scene(SceneManager& scene) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    const scene::SceneContent& content = scene.content();
    FieldProgramRequirements compiler = require_compiler_field_requirements(content);
    native_field_requirement(compiler, field_program_scene_facts(content));
    const bool media = !content.media.media.empty();
    // The constant variant needs both conditions: a single medium, even with profile 0, sends the
    // run to the general programs.
    return {content, compiler, scene.build_scene_launch_block(), media, !media && compiler.profile == 0};
}

}  // namespace

// The order of the checks decides which exception a caller sees when several things are wrong, and
// all of them come before the result buffers are allocated. Grids and tables go into the
// simulator's kept buffers; the BRF, albedo, escape, incident and media sums belong to this call
// and are freed on return or throw.
OpticalForwardResult run_forward_optical(Simulator& simulator, SceneManager& scene, const OpticalForwardRequest& r) {
    const PhotonRunScene ps = photon_run_scene(scene);
    check_photon_request(r.num_photons, r.prob_sun);
    const scene::SceneContent& content = ps.content;
    const FieldProgramRequirements& compiler = ps.compiler;
    const scene::SceneLaunchBlock& block = ps.block;
    const bool media = ps.media, constant = ps.constant;
    const std::int32_t bands = block.num_bands;
    check_num_bands(r.num_bands, bands);
    simulator.init();
    simulator.ensure_forward_pipeline(constant);
    // A BRF request runs the same pipeline and launches as a plain one. It differs in the identity
    // it records and in the direction and albedo sums it adds.
    const bool brf = r.num_brf_dirs > 0;
    ExecutionRecord record(BackendIdentity::optix, brf ? WorkflowIdentity::optical_brf : WorkflowIdentity::optical_forward,
                           brf ? "optix.cuda.optical_brf" : "optix.cuda.optical_forward", true);
    pass_field_program_gate(simulator, compiler, constant ? "forward_optical_constant" : "forward_optical", media,
                            constant ? 0 : 2, bands, record);
    // Also guards the later read of the last height as the grid's top, which needs a non-empty
    // list.
    if (r.layer_heights.size() < 2) throw std::runtime_error("layer_heights needs at least 2 values");
    const std::int32_t layers = r.layers();
    check_photon_grid("absorption", r.nx, r.ny, layers, bands);
    check_brf_direction_count(r);
    // The checks every module makes of a forward request (depths, BRF
    // direction count, layer heights), after this run's own.
    check_forward_request(r);
    check_photon_scene(scene);
    check_photon_result_memory(forward_result_values(scene, r, layers, bands), "simulate_forward");

    OpticalForwardResult result;
    result.nx = r.nx;
    result.ny = r.ny;
    result.layers = layers;
    result.bands = bands;
    result.execution = record;

    Simulator::PhotonRunBuffers& kept = simulator.photon_run_buffers();
    // Must precede the copy of the table template below, because the template points at the
    // records built here.
    simulator.build_optical_sbt(scene);
    // The general pipeline has two ray generation programs, one for scenes with media and one
    // without. A constant run has no media by definition, so testing it first hides no case.
    const platform::OptixProgramGroup group = constant ? simulator.forward_raygen(true)
                                              : media  ? simulator.forward_turbid_raygen()
                                                       : simulator.forward_raygen(false);
    // Released before its successor is allocated, so that the old and the new buffer do not occupy
    // the device together. The grids below follow the same pattern, where it matters far more.
    kept.forward_raygen.release();
    kept.forward_raygen = raygen_record(group, "sbt rg fwd alloc", "sbt rg fwd upload");
    kept.forward_table = simulator.optical_sbt_template();
    // Set after the template is copied, which would overwrite it. The table stores a bare device
    // address, so the record has to stay in kept until the last launch is done.
    kept.forward_table.raygen_record = kept.forward_raygen.address();

    const std::size_t nb = static_cast<std::size_t>(bands);
    // Each factor is widened before multiplying, as the product can pass the int32 range although
    // each factor fits.
    const std::size_t grid_values =
        static_cast<std::size_t>(r.nx) * static_cast<std::size_t>(r.ny) * static_cast<std::size_t>(layers) * nb;
    kept.grid.release();
    kept.grid = zeroed_doubles(grid_values, "fpar grid", "fpar zero");
    // Released even when this run does not decompose, so that the grids of an earlier decomposed
    // run stop taking device memory.
    kept.grid_direct.release();
    kept.grid_diffuse.release();
    if (r.decompose) {
        kept.grid_direct = zeroed_doubles(grid_values, "fpar direct grid", "fpar direct zero");
        kept.grid_diffuse = zeroed_doubles(grid_values, "fpar diffuse grid", "fpar diffuse zero");
    }
    kept.layers.release();
    kept.layers = DeviceBuffer::upload(r.layer_heights, "layers alloc", "layers upload");

    std::int64_t leaf_primitives = 0;
    if (r.per_leaf) {
        const std::vector<std::int32_t> counts = scene.instance_triangle_counts();
        std::vector<std::int32_t> offsets(counts.size() + 1, 0);
        // Running sum that gives each instance its first row. Triangle counts 12, 0 and 30 become
        // offsets 0, 12, 12, 42; the extra last entry is the total, and it is 0 for a scene
        // without instances.
        for (std::size_t i = 0; i < counts.size(); ++i) offsets[i + 1] = offsets[i] + counts[i];
        leaf_primitives = offsets.back();
        if (leaf_primitives > 0) {
            kept.leaf.release();
            kept.leaf = zeroed_doubles(nb * static_cast<std::size_t>(leaf_primitives), "leaf buf", "leaf zero");
            kept.leaf_offsets.release();
            kept.leaf_offsets = DeviceBuffer::upload(offsets, "leaf off", "leaf off");
        }
    }
    // A leaf request on a scene without triangles leaves the triangle buffers alone but can still
    // return rows for the media.
    const bool per_leaf = r.per_leaf && leaf_primitives > 0;
    // The media's rows follow the triangles', as on the CPU; owned by the run.
    const std::size_t leaf_media = r.per_leaf ? content.media.media.size() : 0;
    DeviceBuffer leaf_media_sums;
    if (leaf_media > 0) leaf_media_sums = zeroed_doubles(nb * leaf_media, "leaf media buf", "leaf media zero");
    kept.terrain.release();
    // A negative instance id means that no terrain was named, and the run then keeps no terrain
    // sums.
    if (r.terrain_instance_id >= 0) kept.terrain = zeroed_doubles(nb, "terrain buf", "terrain zero");

    const BatchShape shape = prepare_batches(simulator, r.num_photons, bands);
    const PhotonGridExtent extent = forward_grid_extent(content);
    scene::LaunchParams params;
    // The block is copied to the device byte by byte, so everything the run does not set, padding
    // included, must be zero and not stack contents.
    std::memset(&params, 0, sizeof params);
    params.scene = block;
    optix::PhotonRunHeader h{};
    optix::PhotonRunFields f{};
    fill_path_fields(simulator, bands, r.max_depth, kForwardRouletteDepth, f);
    f.grid = kept.grid.address();
    f.grid_direct = r.decompose ? kept.grid_direct.address() : 0;
    f.grid_diffuse = r.decompose ? kept.grid_diffuse.address() : 0;
    f.nx = r.nx;
    f.ny = r.ny;
    f.layers = layers;
    // Cell sides follow from extent and cell count: 30 units over 60 cells gives 0.5.
    f.cell_x = extent.width / static_cast<float>(r.nx);
    f.cell_y = extent.height / static_cast<float>(r.ny);
    f.layer_heights = kept.layers.address();
    f.area_per_photon = area_per_photon(extent, r.num_photons);
    f.prob_sun = r.prob_sun;
    // The kept buffer may still hold the rows of an earlier run, since it is released only when
    // new ones are made. Its address is therefore passed on only if this run filled it.
    f.leaf = per_leaf ? kept.leaf.address() : 0;
    f.leaf_offsets = per_leaf ? kept.leaf_offsets.address() : 0;
    f.leaf_primitives = per_leaf ? static_cast<std::int32_t>(leaf_primitives) : 0;
    // Taken from the request and not from the narrower local flag, so that it stays on when there
    // are media rows but no triangles.
    f.per_leaf = r.per_leaf ? 1 : 0;
    f.leaf_media = leaf_media_sums.address();
    f.terrain = kept.terrain.address();
    f.terrain_instance = r.terrain_instance_id;
    f.grid_top = r.layer_heights.back();

    // The run's own sums; released however the run ends.
    const std::int32_t directions = brf ? r.num_brf_dirs : 0;
    DeviceBuffer direction_buffer, brf_sums, albedo_sums, incident_sums;
    // Without a direction list the run still sums the albedo but makes no per-direction buffer.
    if (brf && !r.brf_directions.empty()) {
        // The programs take every direction as a unit vector, whatever its length.
        std::vector<physics::Vec3> units(static_cast<std::size_t>(directions));
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Directions lie as packed triples, so direction 2 starts at value 6 and the list must
            // hold three values for each of num_brf_dirs.
            const float* d = &r.brf_directions[3 * i];
            units[i] = physics::unit_or_zero({d[0], d[1], d[2]});
        }
        direction_buffer = DeviceBuffer::upload(units, "brf dirs", "brf dirs up");
        brf_sums = zeroed_doubles(static_cast<std::size_t>(directions) * nb, "brf buf", "brf zero");
    }
    if (brf) albedo_sums = zeroed_doubles(nb, "albedo buf", "albedo zero");
    // Made for every forward run, whether or not the request asks for BRF or incident sums.
    DeviceBuffer escape_sums = zeroed_doubles(nb, "forward escape buf", "forward escape zero");
    if (r.track_incident) incident_sums = zeroed_doubles(nb, "forward incident buf", "forward incident zero");
    const DeviceBuffer status = transport_status_word();
    f.directions = direction_buffer.address();
    f.brf = brf_sums.address();
    f.albedo = albedo_sums.address();
    f.incident = incident_sums.address();
    f.escaped = escape_sums.address();
    // Stays zero when there are no BRF sums, so the programs are not told of directions they have
    // no place to store.
    f.directions_count = brf_sums ? directions : 0;
    h.transport_status = status.address();

    const auto start = Clock::now();
    const std::int64_t batches =
        launch_batches(simulator, scene, simulator.forward_pipeline(constant), kept.forward_table, r.num_photons, shape,
                       params, h, f, r.progress, start, {"params fwd", "launch fwd", "sync fwd"});
    std::ostringstream line;
    line << "Forward: " << r.num_photons << " photons (" << batches << " batches), " << r.nx << "x" << r.ny << "x"
         << layers << " grid, " << bands << " bands = " << milliseconds_since(start) << " ms";
    print_line(line.str());
    // The status word is shared by all batches and read once after the last, so a flag raised in
    // any of them fails the whole run before a single sum is downloaded.
    if (const std::uint32_t flags = transport_status(status)) {
        throw std::runtime_error(photon_media_failure_message("forward", flags));
    }

    result.grid = download_sums(kept.grid, grid_values, "download fpar");
    if (r.decompose) {
        result.grid_direct = download_sums(kept.grid_direct, grid_values, "download fpar direct");
        result.grid_diffuse = download_sums(kept.grid_diffuse, grid_values, "download fpar diffuse");
    }
    if (per_leaf) result.leaf = download_sums(kept.leaf, nb * static_cast<std::size_t>(leaf_primitives), "download leaf");
    if (leaf_media_sums) {
        const std::vector<float> media_rows = download_sums(leaf_media_sums, nb * leaf_media, "download leaf media");
        // Appends the media after the triangles. With 3 bands, 42 triangles and 2 media, the first
        // 126 values come from triangles and the last 6 from media; without triangles, the media
        // values start at 0.
        result.leaf.insert(result.leaf.end(), media_rows.begin(), media_rows.end());
    }
    if (r.terrain_instance_id >= 0) result.terrain = download_sums(kept.terrain, nb, "download terrain");
    if (brf_sums) result.brf = download_sums(brf_sums, static_cast<std::size_t>(directions) * nb, "download brf");
    if (brf) result.albedo = download_sums(albedo_sums, nb, "download albedo");
    result.escaped = download_sums(escape_sums, nb, "download forward escape");
    if (r.track_incident) result.incident = download_sums(incident_sums, nb, "download forward incident");
    // The cut to the requested bands waits until here because the device buffers are sized and
    // filled for every band of the scene.
    keep_leading_bands(result, r.num_bands);
    return result;
}

// Follows the forward run's sequence with horizontal maps in place of a layered grid, and also
// records pipeline and dispatch times. The result buffers are allocated after all request checks.
OpticalFluxResult run_flux(Simulator& simulator, SceneManager& scene, const OpticalFluxRequest& r) {
    const PhotonRunScene ps = photon_run_scene(scene);
    // A count below 1 is refused after the Field-program gate, in the run's own words.
    check_prob_sun(r.prob_sun);
    check_num_bands(r.num_bands, ps.block.num_bands);
    const FieldProgramRequirements& compiler = ps.compiler;
    const scene::SceneLaunchBlock& block = ps.block;
    const bool media = ps.media, constant = ps.constant;
    const auto pipeline_start = Clock::now();
    simulator.init();
    optix::ensure_flux_pipeline(simulator, constant);
    ExecutionRecord record(BackendIdentity::optix, WorkflowIdentity::optical_flux, "optix.cuda.optical_flux", true);
    record.pipeline_create_jit_seconds = seconds_since(pipeline_start);
    // From here on the run uses this depth, not the request's, when it fills the path fields.
    const std::int32_t max_depth = apply_max_depth_override(r.max_depth, "[GPU flux]");
    const std::int32_t bands = block.num_bands;
    pass_field_program_gate(simulator, compiler, constant ? "forward_flux_constant" : "forward_flux", media,
                            constant ? 0 : 2, bands, record);
    if (r.num_photons < 1) throw std::runtime_error("simulate_flux: num_photons must be > 0");
    check_photon_grid("irradiance-map", r.nx, r.ny, 1, bands);
    // The checks every module makes of a flux request (bounce and path depths), after this run's own.
    check_flux_request(r, kOptixBackend);
    check_photon_scene(scene);
    // Counts two maps, down and up, or four with the direct and diffuse parts: 100 by 100 cells
    // and 4 bands make 80,000 values without decomposition and 160,000 with it.
    check_photon_result_memory(
        saturating_product({static_cast<std::uint64_t>(r.nx), static_cast<std::uint64_t>(r.ny),
                            static_cast<std::uint64_t>(bands), r.decompose ? 4u : 2u}),
        "simulate_flux");

    OpticalFluxResult result;
    result.nx = r.nx;
    result.ny = r.ny;
    result.bands = bands;

    Simulator::PhotonRunBuffers& kept = simulator.photon_run_buffers();
    simulator.build_optical_sbt(scene);
    // The flag serves as an index, 0 or 1, so the constant and the general variant each keep their
    // own record and table.
    DeviceBuffer& raygen = kept.flux_raygen[constant];
    raygen.release();
    raygen = raygen_record(simulator.flux_raygen(constant), "sbt rg flux alloc", "sbt rg flux upload");
    platform::OptixShaderBindingTable& table = kept.flux_tables[constant];
    table = simulator.optical_sbt_template();
    table.raygen_record = raygen.address();

    const PhotonGridExtent extent = flux_map_extent(block);
    check_flux_extent(extent);
    const std::size_t map_values =
        static_cast<std::size_t>(r.nx) * static_cast<std::size_t>(r.ny) * static_cast<std::size_t>(bands);
    // All four go before any is allocated again, which keeps the peak memory down and leaves no
    // direct or diffuse map from an earlier decomposed run.
    for (DeviceBuffer* map : {&kept.flux_down, &kept.flux_up, &kept.flux_direct, &kept.flux_diffuse}) map->release();
    kept.flux_down = DeviceBuffer::allocate(map_values * sizeof(double), "flux down alloc");
    kept.flux_up = DeviceBuffer::allocate(map_values * sizeof(double), "flux up alloc");
    // Freshly allocated device memory has undefined contents, and the batches add to these maps,
    // so they must start at zero.
    platform::device_memset(kept.flux_down.get(), 0, kept.flux_down.bytes(), "flux down zero");
    platform::device_memset(kept.flux_up.get(), 0, kept.flux_up.bytes(), "flux up zero");
    if (r.decompose) {
        kept.flux_direct = DeviceBuffer::allocate(map_values * sizeof(double), "flux direct alloc");
        kept.flux_diffuse = DeviceBuffer::allocate(map_values * sizeof(double), "flux diffuse alloc");
        platform::device_memset(kept.flux_direct.get(), 0, kept.flux_direct.bytes(), "flux direct zero");
        platform::device_memset(kept.flux_diffuse.get(), 0, kept.flux_diffuse.bytes(), "flux diffuse zero");
    }

    const BatchShape shape = prepare_batches(simulator, r.num_photons, bands);
    scene::LaunchParams params;
    std::memset(&params, 0, sizeof params);
    params.scene = block;
    optix::PhotonRunHeader h{};
    optix::PhotonRunFields f{};
    fill_path_fields(simulator, bands, max_depth, r.rr_depth, f);
    f.area_per_photon = area_per_photon(extent, r.num_photons);
    f.prob_sun = r.prob_sun;
    f.down = kept.flux_down.address();
    f.up = kept.flux_up.address();
    f.down_direct = kept.flux_direct.address();
    f.down_diffuse = kept.flux_diffuse.address();
    f.map_nx = r.nx;
    f.map_ny = r.ny;
    f.extent_x = extent.width;
    f.extent_y = extent.height;
    f.max_bounces = r.max_bounces;
    const DeviceBuffer status = transport_status_word();
    h.transport_status = status.address();
    std::ostringstream first;
    // A bounce limit of 0 is printed as -1, while the programs receive the request's value
    // unchanged.
    first << "Forward flux (GPU): " << r.num_photons << " photons, grid " << r.nx << "x" << r.ny << ", " << bands
          << " bands, max_bounces_record=" << (r.max_bounces == 0 ? -1 : r.max_bounces);
    print_line(first.str());

    const auto start = Clock::now();
    const std::int64_t batches =
        launch_batches(simulator, scene, simulator.flux_pipeline(constant), table, r.num_photons, shape, params, h, f,
                       r.progress, start, {"params flux", "launch flux", "sync flux"});
    const float elapsed = milliseconds_since(start);
    // Covers all batches from the first upload to the last wait, including the time spent in
    // progress callbacks.
    record.dispatch_seconds = static_cast<double>(elapsed) * 0.001;
    std::ostringstream last;
    last << "Forward flux (GPU): " << r.num_photons << " photons (" << batches << " batches) = " << elapsed << " ms";
    print_line(last.str());
    if (const std::uint32_t flags = transport_status(status)) {
        throw std::runtime_error(photon_media_failure_message("flux", flags));
    }
    // Copied after the dispatch time is set, as later changes to the record would not reach the
    // result.
    result.execution = record;
    result.downwelling = download_sums(kept.flux_down, map_values, "download flux down");
    result.upwelling = download_sums(kept.flux_up, map_values, "download flux up");
    if (r.decompose) {
        result.downwelling_direct = download_sums(kept.flux_direct, map_values, "download flux direct");
        result.downwelling_diffuse = download_sums(kept.flux_diffuse, map_values, "download flux diffuse");
    }
    keep_leading_bands(result, r.num_bands);
    return result;
}

// Handles the whole image in one launch, one index per pixel, with neither batches nor a progress
// callback. The programs write a label and four fractions per pixel, which are downloaded as they
// are.
FourComponentResult run_four_component(Simulator& simulator, SceneManager& scene, const FourComponentRequest& r) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    if (r.num_samples <= 0) throw std::invalid_argument("num_samples must be > 0");
    const auto pipeline_start = Clock::now();
    simulator.init();
    optix::ensure_four_component_pipeline(simulator);
    FourComponentResult result;
    result.execution = ExecutionRecord(BackendIdentity::optix, WorkflowIdentity::four_component_classification,
                                       "optix.cuda.four_component", true);
    result.execution.pipeline_create_jit_seconds = seconds_since(pipeline_start);
    const scene::SceneLaunchBlock block = scene.build_scene_launch_block();
    const std::int32_t width = block.sensor.width, height = block.sensor.height;
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("FourComponentImager requires a sensor with a positive image size.");
    }
    // Another sensor's rays would be read as an orthographic image plane at
    // its position: classes of a view nobody asked for.
    if (block.sensor.type != scene::kSensorOrthographic) {
        throw std::invalid_argument("FourComponentImager requires an orthographic sensor.");
    }
    // Multiplied in 64 bits so that the test below sees the true count: 50,000 by 50,000 is
    // 2,500,000,000, above the int32 limit of 2,147,483,647. The later narrowing casts rely on
    // this test.
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (pixels > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("four-component image pixel count exceeds signed device index range");
    }
    simulator.ensure_path_buffers(static_cast<std::int32_t>(pixels), 1);

    // The optical records this table shares are rebuilt, and the old ones
    // freed, by every run of this simulator: the table is made anew each run.
    Simulator::PhotonRunBuffers& kept = simulator.photon_run_buffers();
    simulator.build_optical_sbt(scene);
    // Made on the first run and reused afterwards, unlike the photon runs' records, which are
    // replaced each time.
    if (!kept.fc_raygen) {
        kept.fc_raygen =
            raygen_record(simulator.four_component_raygen(), "sbt_four_component", "sbt_four_component_up");
    }
    kept.fc_table = simulator.optical_sbt_template();
    kept.fc_table.raygen_record = kept.fc_raygen.address();
    const auto count = static_cast<std::size_t>(pixels);
    // These buffers are kept between runs and may be larger than this image needs, so the
    // downloads below go by the pixel count and not by the buffer size. A 512 by 512 image needs
    // 29,360,128 bytes for hits, 262,144 for labels and 4,194,304 for fractions.
    grow_device_buffer(kept.fc_hits, kept.fc_hits_capacity, count * kPathHitBytes, "fc hit infos");
    grow_device_buffer(kept.fc_labels, kept.fc_labels_capacity, count, "fc labels");
    grow_device_buffer(kept.fc_fractions, kept.fc_fractions_capacity, count * 4 * sizeof(float), "fc fractions");
    const DeviceBuffer status = transport_status_word();

    scene::LaunchParams params;
    std::memset(&params, 0, sizeof params);
    params.scene = block;
    optix::PhotonRunHeader h{};
    h.transport_status = status.address();
    h.width = width;
    h.height = height;
    optix::PhotonRunFields f{};
    f.hits = kept.fc_hits.address();
    f.launched = static_cast<std::int32_t>(pixels);
    f.batch_again = 1;
    f.terrain_instance = r.terrain_instance_id;
    f.labels = kept.fc_labels.address();
    f.fractions = kept.fc_fractions.address();
    f.samples = r.num_samples;
    optix::store_photon_header(params, h);
    optix::store_photon_fields(params, f);
    const DeviceBuffer& params_buffer = simulator.params();
    platform::copy_host_to_device(params_buffer.get(), &params, sizeof params, "fc_params_up");

    const auto dispatch_start = Clock::now();
    // The null stream is CUDA's default stream, while the photon runs launch on the scene
    // context's stream. The device-wide wait that follows covers either.
    platform::check_optix(platform::optix_api().launch(simulator.four_component_pipeline(), nullptr,
                                                       params_buffer.address(), sizeof params, &kept.fc_table,
                                                       static_cast<unsigned>(width), static_cast<unsigned>(height), 1),
                          "four_component_launch");
    platform::check_cuda(platform::cuda_device_synchronize(), "four_component_sync");
    result.execution.dispatch_seconds = seconds_since(dispatch_start);
    if (const std::uint32_t flags = transport_status(status)) {
        throw std::runtime_error(
            "four-component classification could not follow a ray through the optical media (transport error flags " +
            std::to_string(flags) + ")");
    }
    result.width = width;
    result.height = height;
    // The copies below write raw bytes through the data pointers, so both vectors must have their
    // full length first.
    result.labels.assign(count, 0);
    result.fractions.assign(4 * count, 0.0f);
    platform::copy_device_to_host(result.labels.data(), kept.fc_labels.get(), count, "fc_dl_labels");
    platform::copy_device_to_host(result.fractions.data(), kept.fc_fractions.get(), count * 4 * sizeof(float),
                                  "fc_dl_fractions");
    return result;
}

}  // namespace vorn
