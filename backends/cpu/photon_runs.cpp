/*
 * Runs the forward, flux and four-component simulations on the CPU. The two photon runs check the
 * scene and the result size, allocate one array of doubles per active tally, and trace photons in
 * fixed chunks whose bookings are logged and then added in chunk order; this keeps the sums
 * independent of the thread count. The totals become floats only when the result is filled. The
 * four-component run has no tallies: it classifies pixels row by row, straight into the result.
 * The scene's read lock is held throughout, since the path structures view scene memory.
 */
#include "backends/cpu/photon_runs.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/backward_frame.h"
#include "backends/cpu/backward_media_kernel.h"
#include "backends/cpu/backward_run.h"
#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/cpu/transport_failure.h"
#include "core/capabilities/memory_limit.h"
#include "core/capabilities/run_counts.h"
#include "core/capabilities/scene_band_count.h"
#include "core/processes/field_program.h"
#include "core/runtime/worker_pool.h"
#include "core/transport/four_component.h"
#include "core/transport/photon_media_path.h"
#include "core/transport/photon_path.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::embree {

namespace {

using transport::PhotonTally;

// Photons of one chunk are traced in index order by one thread; chunk
// boundaries never depend on the thread count.
constexpr std::int64_t kChunkPhotons = 2000;
// Chunks traced between two reductions (bounds the logs' memory).
constexpr std::int64_t kChunksPerWave = 50;
// Progress is reported every this many photons, and at the end.
constexpr std::int64_t kProgressPhotons = 1000000;

// The bookings of one chunk, in the order its photons made them. Observation
// directions are summed in place: a surface books every direction, and their
// count is small.
class ChunkTally {
public:
    // Called before a chunk is traced. Clearing the log normally keeps its capacity, so later
    // waves reuse the memory, while the observation sums go back to zero at the requested length.
    void reset(std::size_t observation_values) {
        log_.clear();
        observations_.assign(observation_values, 0.0);
    }
    // Called by the thread that owns the chunk, so there is no locking. An observation index must
    // be below the length given to reset.
    void add(PhotonTally tally, std::int64_t index, double value) {
        if (tally == transport::kTallyBrf) {
            observations_[static_cast<std::size_t>(index)] += value;
        } else {
            // Packs tally and index into one key: the tally in the top 8 bits, the index in the
            // low 56. Tally 3 with index 5 becomes 3 * 2^56 + 5. The index must be non-negative
            // and below 2^56, or it would spill into the tally bits.
            log_.emplace_back((static_cast<std::uint64_t>(tally) << 56) | static_cast<std::uint64_t>(index), value);
        }
    }
    // Replays the log in booking order. Floating-point addition depends on order, so a different
    // replay order could change the last digits of a sum. The target arrays must already have
    // their full size.
    void add_into(std::array<std::vector<double>, transport::kPhotonTallyCount>& sums) const {
        for (const auto& [key, value] : log_) {
            // Undoes the packing: the shift recovers the tally and the mask keeps the 56 index
            // bits.
            sums[key >> 56][key & ((std::uint64_t{1} << 56) - 1)] += value;
        }
        // The target needs at least as many values as the chunk's observation sums; a run without
        // directions resets to zero values, and the loop does nothing.
        std::vector<double>& brf = sums[transport::kTallyBrf];
        for (std::size_t i = 0; i < observations_.size(); ++i) brf[i] += observations_[i];
    }

private:
    // Key and value of a booking. It grows with the number of bookings, which is why chunks are
    // reduced wave by wave.
    std::vector<std::pair<std::uint64_t, double>> log_;
    std::vector<double> observations_;
};

using PhotonSums = std::array<std::vector<double>, transport::kPhotonTallyCount>;
using PhotonTracer = std::function<void(std::uint64_t index, double* weights, ChunkTally& tally)>;

// Traces photons 0 .. photons - 1 in chunks on `threads` workers and adds
// every chunk's bookings into sums in chunk order. The caller holds the scene
// for reading; progress is called on this thread between waves.
void run_photon_chunks(std::int64_t photons, int threads, int bands, std::size_t observation_values,
                       const PhotonTracer& trace, PhotonSums& sums, const PhotonRunProgress& progress,
                       std::chrono::steady_clock::time_point start) {
    // Any photon count can be counted: no sum here goes past `photons`.
    const std::int64_t chunks = batch_count(photons, kChunkPhotons);
    // One tally per chunk of a wave, reused by later waves. 250,000 photons make 125 chunks,
    // traced as waves of 50, 50 and 25 with 50 tallies.
    std::vector<ChunkTally> wave(static_cast<std::size_t>(std::min(chunks, kChunksPerWave)));
    // Scratch band weights, one array per thread, so that tracing a photon needs no allocation
    // here. The content carries over from photon to photon.
    std::vector<std::vector<double>> weights(static_cast<std::size_t>(threads),
                                             std::vector<double>(static_cast<std::size_t>(bands), 0.0));
    std::int64_t reported = 0;
    for (std::int64_t first = 0; first < chunks; first += kChunksPerWave) {
        // The last wave may be shorter than the others.
        const std::int64_t count = std::min(kChunksPerWave, chunks - first);
        for (std::int64_t c = 0; c < count; ++c) wave[static_cast<std::size_t>(c)].reset(observation_values);
        // A fresh state for each wave, so that nothing carries over from the one before.
        runtime::RunState state;
        runtime::run_counted_items(threads, count, state, [&](int thread, std::int64_t c) {
            ChunkTally& tally = wave[static_cast<std::size_t>(c)];
            double* w = weights[static_cast<std::size_t>(thread)].data();
            // Turns the chunk's place in the wave into global photon numbers. Chunk 7 of the
            // second wave covers photons 114,000 up to, but not including, 116,000; the last chunk
            // ends at the photon count.
            const std::int64_t begin = (first + c) * kChunkPhotons;
            const std::int64_t end = batch_end(begin, kChunkPhotons, photons);
            for (std::int64_t i = begin; i < end; ++i) {
                // A stopped run's chunks are never added up.
                if (state.cancelled()) return;
                // The tracer gets the global photon index, which is the same whichever thread
                // takes the chunk.
                trace(static_cast<std::uint64_t>(i), w, tally);
            }
        });
        // Runs on the calling thread after the workers are done, in chunk order rather than
        // finishing order; this is what makes the sums repeatable for any thread count.
        for (std::int64_t c = 0; c < count; ++c) wave[static_cast<std::size_t>(c)].add_into(sums);
        // Multiplying out the last chunk could overshoot when it is only partly filled, so the
        // final wave reports the exact photon count.
        const std::int64_t done = first + count == chunks ? photons : (first + count) * kChunkPhotons;
        // Fires when a multiple of a million has been passed since the last report, or at the end.
        // A run of 2,500,000 photons reports 1,000,000, then 2,000,000, then 2,500,000.
        if (progress && (done / kProgressPhotons > reported / kProgressPhotons || done == photons)) {
            // Rounds an intermediate report down to the million. Waves of 100,000 photons land on
            // it exactly, so the rounding matters only if the chunk or wave size changes.
            const std::int64_t shown = done == photons ? done : done / kProgressPhotons * kProgressPhotons;
            const auto elapsed = std::chrono::steady_clock::now() - start;
            progress(shown, photons,
                     static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e6));
            reported = done;
        }
    }
}

// As run_photon_chunks; a photon the media walks cannot follow stops the run
// with the transport error bits in the message.
void run_media_photons(std::int64_t photons, int threads, int bands, std::size_t observation_values,
                       const PhotonTracer& trace, PhotonSums& sums, const PhotonRunProgress& progress,
                       std::chrono::steady_clock::time_point start, const char* run) {
    // A failure thrown by a tracer on a worker is raised again on this thread, where it can become
    // a readable error. Other exceptions pass through unchanged.
    try {
        run_photon_chunks(photons, threads, bands, observation_values, trace, sums, progress, start);
    } catch (const backend::TransportFailure& failure) {
        throw std::runtime_error(photon_media_failure_message(run, static_cast<std::uint32_t>(failure.flags)));
    }
}

// The photon paths of a run: through media (a path the media walks cannot
// follow throws its transport error bits), or between surfaces alone.
PhotonTracer photon_tracer(bool flux, bool media, const transport::PhotonPathScene& k,
                           const transport::MediaPathScene& m, const EmbreeMediaTracer& tracer) {
    // Media take precedence, and the flux switch is passed on to the media tracer. The lambdas
    // hold references to the scenes and the ray tracer, so these must outlive the returned
    // function; only the flag is copied.
    if (media) {
        return [&k, &m, &tracer, flux](std::uint64_t i, double* w, ChunkTally& t) {
            const std::uint32_t failure = transport::trace_media_photon(k, m, tracer, i, w, flux, t);
            // Throwing carries the error bits out of the worker; run_media_photons catches this
            // type and builds the message.
            if (failure != 0) throw backend::TransportFailure{static_cast<std::int32_t>(failure)};
        };
    }
    if (flux) {
        return [&k, &tracer](std::uint64_t i, double* w, ChunkTally& t) {
            transport::trace_flux_photon(k, tracer, i, w, t);
        };
    }
    return [&k, &tracer](std::uint64_t i, double* w, ChunkTally& t) {
        transport::trace_forward_photon(k, tracer, i, w, t);
    };
}

// Narrows finished totals only. Summing in float would lose small bookings once a total has grown
// large.
std::vector<float> to_floats(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// Triangle rows, then one row per medium.
std::vector<float> leaf_and_medium_rows(const PhotonSums& sums) {
    // Both parts hold one value per band. With 10 triangles, 2 media and 3 bands the result has 30
    // + 6 = 36 values; without media the second part is empty.
    std::vector<float> rows = to_floats(sums[transport::kTallyLeaf]);
    const std::vector<float> media_rows = to_floats(sums[transport::kTallyMedium]);
    rows.insert(rows.end(), media_rows.begin(), media_rows.end());
    return rows;
}

// The media tallies the forward and flux results share.
template <class Result>
void copy_media_tallies(const PhotonSums& sums, Result& result) {
    // Works for any result type with these four members. Both callers use it in media scenes only,
    // where these tallies have been sized.
    result.escaped = to_floats(sums[transport::kTallyEscaped]);
    result.incident = to_floats(sums[transport::kTallyIncident]);
    result.grid_direct = to_floats(sums[transport::kTallyGridDirect]);
    result.grid_diffuse = to_floats(sums[transport::kTallyGridDiffuse]);
}

// The run traces the scene's first num_bands bands, and refuses, before
// anything is allocated, results larger than the machine's memory.
void check_photon_run_size(const EmbreeSceneManager& scene, std::int32_t bands, std::uint64_t values_per_band,
                           const char* run) {
    // The band count is checked before it is cast to unsigned below, where a negative value would
    // become a huge one.
    check_scene_band_count("num_bands", bands, scene.content().num_bands);
    check_photon_result_memory(saturating_product({values_per_band, static_cast<std::uint64_t>(bands)}), run);
}

transport::MediaPathScene media_path_scene(const EmbreeSceneManager& scene) {
    // The views point into the scene's media table, so the structure is usable only while the
    // caller holds the scene for reading.
    transport::MediaPathScene m;
    const scene::OpticalTurbidMediaTable& table = scene.media();
    m.media = transport::view_of(table.media);
    m.material_medium = transport::view_of(table.material_medium_ids);
    for (const physics::OpticalTurbidMedium& r : table.media) {
        // Becomes true with the first homogeneous medium and stays so; a scene without media
        // leaves the default.
        m.any_homogeneous = m.any_homogeneous || r.medium_kind == physics::kMediumHomogeneous;
    }
    m.boundary_instances = medium_boundary_instances(scene);
    return m;
}

// What both photon runs read of the scene; the views point into the scene
// and into `wavelengths`, which must outlive the run.
transport::PhotonPathScene photon_path_scene(const EmbreeSceneManager& scene, int bands, std::int64_t photons,
                                             int max_depth, int rr_depth, float prob_sun, int nx, int ny,
                                             std::vector<float>& wavelengths) {
    const scene::SceneContent& c = scene.content();
    transport::PhotonPathScene k;
    k.shading = transport::make_shading_view(c);
    // State fields are optional: without a set attached to the scene, the shading view stays as
    // built from the content.
    if (scene.process_state_fields().set) {
        transport::attach_state_fields(k.shading, get_process_state_field_registry(*scene.process_state_fields().set),
                                       scene.process_state_fields().binding_indices);
    }
    // The box holds the minimum corner in its first three values and the maximum corner in the
    // last three.
    const std::array<float, 6> box = scene.aabb();
    k.sources = photon_sources(c, {box[0], box[1], box[2]}, {box[3], box[4], box[5]});
    // The vector gets its final size before the view is taken, because a later resize could move
    // the data and leave the view dangling.
    wavelengths.assign(static_cast<std::size_t>(bands), 0.0f);
    for (int b = 0; b < bands; ++b) wavelengths[static_cast<std::size_t>(b)] = transport::band_wavelength(k.shading, b);
    k.wavelengths = transport::view_of(wavelengths);
    k.bands = bands;
    k.max_depth = max_depth;
    k.rr_depth = rr_depth;
    k.repetitions = c.repetition.num_repetitions;
    k.cell_x = c.repetition.scene_x_size;
    k.cell_y = c.repetition.scene_y_size;
    k.top_z = scene.max_height();
    const PhotonGridExtent extent = photon_grid_extent(c);
    // The launch area shared out among the photons: 10 by 20 units with 1000 photons gives 0.2
    // each. With no photons it is 0, which avoids dividing by zero.
    k.area_per_photon = photons > 0 ? static_cast<double>(extent.width) * extent.height / static_cast<double>(photons)
                                    : 0.0;
    k.prob_sun = prob_sun;
    // The scene's own band count, which can be larger than the number of bands this run traces.
    k.spectral_bands = c.num_bands;
    k.nx = nx;
    k.ny = ny;
    // Cell sizes follow from the launch extent: a width of 10 with nx = 4 gives cells 2.5 wide.
    k.cell_w = extent.width / static_cast<float>(nx);
    k.cell_h = extent.height / static_cast<float>(ny);
    return k;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Absorption on a layered grid, with optional rows per triangle, observation directions and
// terrain. The checks come first, then the sums are sized by the same switches that later decide
// which results are copied, so a new tally has to be added in the size check, the allocation and
// the copy.
OpticalForwardResult run_optical_forward_cpu(EmbreeSceneManager& scene, const OpticalForwardRequest& r) {
    // Held from before anything of the scene is read to the end of the run.
    const runtime::SharedHold hold = scene.lock_for_reading();
    const FieldProgramSelection selection = backward_field_program(scene);
    // Decides the tracer, the extra tallies and the extra checks for the whole run; the lock keeps
    // it true until the end.
    const bool media = !scene.content().media.media.empty();
    scene.require_current_build();
    check_photon_launch_plane(scene.content(), scene.max_height());
    if (media) check_media_run(scene);
    const int layers = r.layers();
    // Heights are layer boundaries, so two of them enclose one layer and fewer enclose none.
    if (layers < 1) throw std::runtime_error("layer_heights must have at least 2 entries");
    // A negative direction count is treated as none, which also switches off the albedo.
    const int directions = r.num_brf_dirs > 0 ? r.num_brf_dirs : 0;
    const std::uint64_t media_count = scene.content().media.media.size();
    const std::uint64_t leaf_rows = r.per_leaf ? static_cast<std::uint64_t>(scene.n_primitives()) : 0;
    // Per band: the grid (and its two parts in media scenes), the leaf and
    // medium rows, the directions and the four budgets.
    const std::uint64_t cells = saturating_product({static_cast<std::uint64_t>(r.nx), static_cast<std::uint64_t>(r.ny),
                                                    static_cast<std::uint64_t>(layers)});
    // A worked case: a 10 x 10 x 5 grid with media, 1000 triangle rows, 2 media and 1 direction
    // needs 1500 + 1000 + 2 + 1 + 4 = 2507 values per band.
    check_photon_run_size(scene, r.num_bands,
                          saturating_sum({saturating_product({cells, media ? 3u : 1u}), leaf_rows,
                                          media ? media_count : 0, static_cast<std::uint64_t>(directions), 4}),
                          "simulate_forward");
    const int max_depth = backend::apply_max_depth_override(r.max_depth, "[CPU fwd]");
    const int bands = r.num_bands;
    // A negative id means that no terrain is tallied.
    const bool terrain = r.terrain_instance_id >= 0;
    const int threads = runtime::resolve_thread_count(r.num_threads);

    // Declared before the path scene, which keeps a view of it, so it is destroyed later.
    std::vector<float> wavelengths;
    transport::PhotonPathScene k = photon_path_scene(scene, bands, r.num_photons, max_depth, r.rr_depth, r.prob_sun,
                                                     r.nx, r.ny, wavelengths);
    // A view into the request, not a copy; the request must stay unchanged during the run.
    k.layer_heights = transport::view_of(r.layer_heights);
    k.terrain_instance = r.terrain_instance_id;
    k.budget_tallies = media;
    const transport::MediaPathScene m = media_path_scene(scene);
    k.leaf_rows = static_cast<std::int64_t>(leaf_rows);
    // Observation directions are used as unit vectors whatever their length.
    std::vector<physics::Vec3> observations(static_cast<std::size_t>(directions));
    for (int i = 0; i < directions; ++i) {
        const float* d = &r.brf_directions[3 * static_cast<std::size_t>(i)];
        // A zero vector stays zero instead of being divided by its length.
        observations[static_cast<std::size_t>(i)] = physics::unit_or_zero({d[0], d[1], d[2]});
    }
    k.observations = transport::view_of(observations);

    const std::size_t nb = static_cast<std::size_t>(bands);
    PhotonSums sums;
    // Sized only after the memory check has passed. Tallies that are switched off get no storage,
    // and whether the tracer may book them follows from the same settings.
    sums[transport::kTallyGrid].assign(cells * nb, 0.0);
    sums[transport::kTallyLeaf].assign(static_cast<std::size_t>(leaf_rows) * nb, 0.0);
    sums[transport::kTallyBrf].assign(static_cast<std::size_t>(directions) * nb, 0.0);
    sums[transport::kTallyAlbedo].assign(directions > 0 ? nb : 0, 0.0);
    sums[transport::kTallyTerrain].assign(terrain ? nb : 0, 0.0);
    sums[transport::kTallyGridDirect].assign(media ? cells * nb : 0, 0.0);
    sums[transport::kTallyGridDiffuse].assign(media ? cells * nb : 0, 0.0);
    sums[transport::kTallyMedium].assign(media ? media_count * nb : 0, 0.0);
    sums[transport::kTallyEscaped].assign(media ? nb : 0, 0.0);
    sums[transport::kTallyIncident].assign(media ? nb : 0, 0.0);

    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(r.num_photons), r.nx, r.ny, layers, bands, threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const EmbreeMediaTracer tracer{{&scene}};
    // The first argument selects forward tracing instead of flux. The tracer keeps references to
    // the locals above, which live until the function returns.
    const PhotonTracer trace = photon_tracer(false, media, k, m, tracer);
    // The number of observation values per chunk equals the length of the directions tally, as the
    // reduction requires.
    run_media_photons(r.num_photons, threads, bands, static_cast<std::size_t>(directions) * nb, trace, sums,
                      r.progress, start, "forward");

    OpticalForwardResult result;
    result.grid = to_floats(sums[transport::kTallyGrid]);
    // Medium rows are delivered only together with the triangle rows, so a media scene run without
    // per_leaf returns neither.
    if (r.per_leaf) result.leaf = leaf_and_medium_rows(sums);
    if (directions > 0) {
        result.brf = to_floats(sums[transport::kTallyBrf]);
        result.albedo = to_floats(sums[transport::kTallyAlbedo]);
    }
    if (terrain) result.terrain = to_floats(sums[transport::kTallyTerrain]);
    if (media) copy_media_tallies(sums, result);
    result.nx = r.nx;
    result.ny = r.ny;
    result.layers = layers;
    result.bands = bands;
    // Asking for directions changes the recorded workflow and entry name, although the same
    // tracing code runs.
    const bool brf = directions > 0;
    result.execution = ExecutionRecord(BackendIdentity::embree,
                                       brf ? WorkflowIdentity::optical_brf : WorkflowIdentity::optical_forward,
                                       brf ? "embree.cpu.optical_brf" : "embree.cpu.optical_forward", true);
    apply_field_program_selection(result.execution, selection);
    return result;
}

// Downwelling and upwelling maps, optionally split into direct and diffuse. Scenes with media also
// get absorption grids, triangle and medium rows and budgets, which a scene of surfaces alone
// leaves empty.
OpticalFluxResult run_optical_flux_cpu(EmbreeSceneManager& scene, const OpticalFluxRequest& r) {
    // Held from before anything of the scene is read to the end of the run.
    const runtime::SharedHold hold = scene.lock_for_reading();
    const FieldProgramSelection selection = backward_field_program(scene);
    const bool media = !scene.content().media.media.empty();
    scene.require_current_build();
    check_photon_launch_plane(scene.content(), scene.max_height());
    // The terrain is tallied with media only; an id naming no instance would
    // book the ground's absorption as "grid" without a word.
    const std::size_t instances = scene.content().geometry.instances.size();
    // The id is tested for being non-negative before the cast, since a negative one would
    // otherwise compare as a huge index. Without media the id is not checked.
    if (media && r.terrain_instance_id >= 0 && static_cast<std::size_t>(r.terrain_instance_id) >= instances) {
        throw std::out_of_range("terrain_instance_id " + std::to_string(r.terrain_instance_id) +
                                " names no instance of the scene, which has " + std::to_string(instances));
    }
    const int max_depth = backend::apply_max_depth_override(r.max_depth, "[CPU flux]");
    const PhotonGridExtent extent = photon_grid_extent(scene.content());
    check_flux_extent(extent);
    if (media) check_media_run(scene);
    const std::uint64_t media_count = scene.content().media.media.size();
    // Triangle rows come with media here, whereas the forward run makes them on request.
    const std::uint64_t leaf_rows = media ? static_cast<std::uint64_t>(scene.n_primitives()) : 0;
    // Per band: the maps (and the grids of media scenes), the leaf and
    // medium rows and the budgets.
    const std::uint64_t cells = saturating_product({static_cast<std::uint64_t>(r.nx), static_cast<std::uint64_t>(r.ny)});
    // Two maps at least, two more when decomposed and three grids with media: a decomposed media
    // run needs 7 values per cell and band. The trailing 3 in the size check stands for terrain,
    // escaped and incident.
    const std::uint64_t maps = 2u + (r.decompose ? 2u : 0u) + (media ? 3u : 0u);
    check_photon_run_size(scene, r.num_bands,
                          saturating_sum({saturating_product({cells, maps}), leaf_rows, media ? media_count : 0, 3}),
                          "simulate_flux");
    const int threads = runtime::resolve_thread_count(r.num_threads);
    const int bands = r.num_bands;

    std::vector<float> wavelengths;
    transport::PhotonPathScene k = photon_path_scene(scene, bands, r.num_photons, max_depth, r.rr_depth, r.prob_sun,
                                                     r.nx, r.ny, wavelengths);
    k.max_bounces = r.max_bounces;
    k.decompose = r.decompose;
    // Set here and not in the forward run, which leaves the default.
    k.flux_grid = true;
    k.budget_tallies = media;
    k.terrain_instance = r.terrain_instance_id;
    const transport::MediaPathScene m = media_path_scene(scene);
    k.leaf_rows = static_cast<std::int64_t>(leaf_rows);

    const std::size_t nb = static_cast<std::size_t>(bands);
    // Multiplied as size_t, so that a large grid does not overflow int. The size check has already
    // passed at this point.
    const std::size_t n = static_cast<std::size_t>(r.nx) * static_cast<std::size_t>(r.ny) * nb;
    PhotonSums sums;
    sums[transport::kTallyDownwelling].assign(n, 0.0);
    sums[transport::kTallyUpwelling].assign(n, 0.0);
    sums[transport::kTallyDownwellingDirect].assign(r.decompose ? n : 0, 0.0);
    sums[transport::kTallyDownwellingDiffuse].assign(r.decompose ? n : 0, 0.0);
    sums[transport::kTallyGrid].assign(media ? n : 0, 0.0);
    sums[transport::kTallyGridDirect].assign(media ? n : 0, 0.0);
    sums[transport::kTallyGridDiffuse].assign(media ? n : 0, 0.0);
    sums[transport::kTallyLeaf].assign(static_cast<std::size_t>(leaf_rows) * nb, 0.0);
    sums[transport::kTallyMedium].assign(media ? media_count * nb : 0, 0.0);
    // Sized for any media run, even when the terrain id is negative; the forward run ties this
    // tally to the id instead.
    sums[transport::kTallyTerrain].assign(media ? nb : 0, 0.0);
    sums[transport::kTallyEscaped].assign(media ? nb : 0, 0.0);
    sums[transport::kTallyIncident].assign(media ? nb : 0, 0.0);

    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(r.num_photons), r.nx, r.ny, bands, r.max_bounces, threads);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const EmbreeMediaTracer tracer{{&scene}};
    const PhotonTracer trace = photon_tracer(true, media, k, m, tracer);
    // No observation directions, so the chunks carry an empty observation array and the directions
    // tally stays unsized.
    run_media_photons(r.num_photons, threads, bands, 0, trace, sums, r.progress, start, "flux");
    // Taken before the sums are converted, so the recorded time covers tracing and reduction only.
    const double dispatch = seconds_since(start);

    OpticalFluxResult result;
    result.downwelling = to_floats(sums[transport::kTallyDownwelling]);
    result.upwelling = to_floats(sums[transport::kTallyUpwelling]);
    if (r.decompose) {
        result.downwelling_direct = to_floats(sums[transport::kTallyDownwellingDirect]);
        result.downwelling_diffuse = to_floats(sums[transport::kTallyDownwellingDiffuse]);
    }
    // The same condition that sized these tallies, so a scene without media leaves the fields
    // untouched.
    if (media) {
        result.grid = to_floats(sums[transport::kTallyGrid]);
        result.leaf = leaf_and_medium_rows(sums);
        result.terrain = to_floats(sums[transport::kTallyTerrain]);
        copy_media_tallies(sums, result);
    }
    result.nx = r.nx;
    result.ny = r.ny;
    result.bands = bands;
    result.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::optical_flux,
                                       "embree.cpu.optical_flux", true);
    apply_field_program_selection(result.execution, selection);
    result.execution.pipeline_create_jit_seconds = 0.0;
    result.execution.dispatch_seconds = dispatch;
    return result;
}

// Gives each pixel a label and four class fractions from rays through the scene's camera and sun.
// Unlike the photon runs it makes no Field-program selection, and it writes its result directly
// from the workers.
FourComponentResult run_four_component_cpu(EmbreeSceneManager& scene, const FourComponentRequest& r) {
    // Held from before anything of the scene is read to the end of the run.
    const runtime::SharedHold hold = scene.lock_for_reading();
    scene.require_current_build();
    const scene::SceneContent& c = scene.content();
    transport::FourComponentScene k;
    k.camera = transport::camera_model(c.sensor, c.sensor_tail);
    // Normalised here, so the direction's length in the scene content does not matter.
    k.sun = physics::unit_or_zero({c.emitter.direction[0], c.emitter.direction[1], c.emitter.direction[2]});
    k.repetitions = c.repetition.num_repetitions;
    k.cell_x = c.repetition.scene_x_size;
    k.cell_y = c.repetition.scene_y_size;
    k.top_z = scene.max_height();
    k.terrain_instance = r.terrain_instance_id;
    k.samples = r.num_samples;

    FourComponentResult result;
    result.execution = ExecutionRecord(BackendIdentity::embree, WorkflowIdentity::four_component_classification,
                                       "embree.cpu.four_component", true);
    const std::int32_t W = k.camera.width, H = k.camera.height;
    result.width = W;
    result.height = H;
    // An empty image or no samples is not an error: the result has its size and execution record,
    // but no labels or fractions.
    if (W < 1 || H < 1 || k.samples < 1) return result;
    // Per class: a float fraction and its copy in the caller's array, with
    // the pixel's label and its copy shared among the four.
    const std::string image = "CPU four-component image of " + std::to_string(W) + " x " + std::to_string(H) +
                              " pixels";
    // Four classes at 9 bytes make 36 bytes per pixel, so a 1000 x 1000 image is checked as
    // 36,000,000 bytes. The check comes before either array is allocated.
    check_memory_limit(saturating_product({static_cast<std::uint64_t>(W), static_cast<std::uint64_t>(H), 4, 9}),
                       physical_memory_bytes(), image.c_str());
    const std::size_t pixels = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    result.labels.assign(pixels, 0);
    // The four fractions of a pixel lie side by side, starting at 4 * p.
    result.fractions.assign(pixels * 4, 0.0f);
    // Through optical media the rays are walked past the hulls, through the leaves.
    const bool media = !c.media.media.empty();
    const transport::MediaPathScene m = media_path_scene(scene);
    const EmbreeMediaTracer tracer{{&scene}};
    runtime::RunState state;
    // Handed to the classifier so that it can stop within a pixel, not just between pixels.
    const auto stopped = [&state] { return state.cancelled(); };
    try {
        // The pool re-raises a worker's failure when it has joined them all.
        runtime::run_counted_items(runtime::resolve_thread_count(r.num_threads), H, state, [&](int, std::int64_t y) {
            // A work item is one image row. Rows share no pixels, so the workers write labels and
            // fractions without a lock.
            for (int x = 0; x < W; ++x) {
                if (state.cancelled()) return;
                // Row-major pixel number: in an image 640 wide, x = 5 and y = 2 give 1285, with
                // fractions from 5140 on.
                const std::size_t p = static_cast<std::size_t>(y) * W + x;
                if (!media) {
                    transport::classify_four_component_pixel(k, tracer, x, static_cast<int>(y), result.labels[p],
                                                             &result.fractions[4 * p], stopped);
                    continue;
                }
                const std::uint32_t failure = transport::classify_four_component_media_pixel(
                    k, m, tracer, x, static_cast<int>(y), result.labels[p], &result.fractions[4 * p], stopped);
                // One pixel that cannot be followed fails the whole classification; the handler
                // below turns the flags into the error message, and the partly filled result is
                // discarded.
                if (failure != 0) throw backend::TransportFailure{static_cast<std::int32_t>(failure)};
            }
        });
    } catch (const backend::TransportFailure& failure) {
        throw std::runtime_error(
            "four-component classification could not follow a ray through the optical media (transport error flags " +
            std::to_string(failure.flags) + ")");
    }
    return result;
}

}  // namespace vorn::embree
