/*
 * Renders the backward optical image on the device and brings the film and any selected
 * diagnostics back to the host. run_backward_optical checks the scene, reduces it to a few facts,
 * lets choose_backward_variant pick the program and size_backward_work cut the image into tiles,
 * then launches sample passes tile by tile. Film, status words and path buffers live in the
 * Simulator and outlast the call, so a run resizes or clears them before it launches; the
 * diagnostic sums belong to one run. The order of steps matters: pipeline before binding table,
 * sizes before buffers, and a device synchronisation before anything is downloaded.
 */
#include "backends/optix/runs/backward_run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/optix_api.h"
#include "backends/optix/programs/backward_params.h"
#include "backends/optix/runs/device_reads.h"
#include "backends/optix/scene/device_buffer.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/run_counts.h"
#include "core/capabilities/sha256.h"
#include "core/processes/field_program.h"
#include "core/runtime/host_interpreter.h"
#include "core/turbid/observation_fields.h"
#include "core/transport/path_constants.h"
#include "core/transport/turbid_collision_errors.h"

namespace vorn {

namespace platform = optix::platform;
using optix::DeviceBuffer;

namespace {

// Interrupts are looked at only between launches, so this also bounds how many samples per pixel a
// launch takes before Ctrl-C is noticed.
constexpr std::int32_t kMaxPassSamples = 16;
// Bytes of per-band state one launch may use when the spectrum is sized at run time. Divided by
// the path limit below this is 128 bytes per path, so at 12 bytes per band the state becomes the
// tighter limit from 11 bands on, and at 24 bytes (media) from 6 bands on.
constexpr std::uint64_t kDynamicStateBytes = std::uint64_t{1} << 29;
constexpr std::uint64_t kMaxPathsPerLaunch = std::uint64_t{1} << 22;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gathers what the variant choice depends on, partly from the scene content and partly from the
// launch block, so the block must be built first. choose_backward_variant then works on these
// plain values alone and needs no scene.
BackwardSceneFacts scene_facts(const SceneManager& scene, const scene::SceneLaunchBlock& block) {
    const scene::SceneContent& c = scene.content();
    BackwardSceneFacts f;
    f.turbid = !c.media.media.empty();
    // One homogeneous medium among several is enough: the flag keeps the scene off the
    // turbid_diffuse variant and sets kPathHomogeneousMedia for the launch.
    for (const auto& m : c.media.media) f.homogeneous = f.homogeneous || m.medium_kind == scene::kMediumHomogeneous;
    f.textured = block.texture_resource_count > 0;
    f.state_fields = block.state_field_resource_count > 0;
    f.radiance_mode = block.radiance_mode;
    f.profile = c.field_requirements.profile;
    f.bands = block.num_bands;
    f.all_diffuse = scene.all_materials_diffuse();
    return f;
}

// The device programs size the instance fluorescence source tables from the
// launch block (fluorescence bands, cell stride, orientation bins,
// instances): tables set for another band or instance count are refused
// rather than read past their end.
void check_instance_sif_source_fields(const InstanceSifSourceFields& f, const scene::SceneLaunchBlock& block) {
    const bool any = !f.spatial_spectra.empty() || !f.orientation_spectra.empty() || !f.joint_spectra.empty() ||
                     !f.direct_joint_spectra.empty();
    // With all four tables empty there is nothing to compare, so a scene without these sources
    // passes whatever its layout would be.
    if (!any) return;
    // Negative counts become 0 before the cast; a plain cast would turn -1 into a huge unsigned
    // size.
    const auto size = [](std::int32_t v) { return static_cast<std::uint64_t>(std::max(v, 0)); };
    const InstanceSifLayout layout =
        instance_sif_layout(size(block.fluorescence_band_count), size(block.spatial_cell_stride),
                            size(block.orientation_theta_bins), size(block.orientation_phi_bins),
                            size(block.instance_count));
    if (f.n_sif_bands != block.fluorescence_band_count || !instance_sif_layout_matches(f, layout)) {
        throw std::runtime_error(
            "instance fluorescence source fields do not match the scene's fluorescence bands and built instances");
    }
}

// Blocks until the values are on the host. For 0 values the copy is skipped and the vector comes
// back empty.
std::vector<double> download_doubles(const DeviceBuffer& b, std::size_t values, const char* label) {
    std::vector<double> host(values, 0.0);
    if (values > 0) platform::copy_device_to_host(host.data(), b.get(), values * sizeof(double), label);
    return host;
}

}  // namespace

// Sums start from zero here because they are cleared only once, ahead of the first launch, and
// read once after the last. The clearing is skipped when the buffer holds no memory. The caller
// owns the result.
DeviceBuffer zeroed_doubles(std::size_t values, const char* alloc_label, const char* zero_label) {
    DeviceBuffer b = DeviceBuffer::allocate(values * sizeof(double), alloc_label);
    if (b) platform::device_memset(b.get(), 0, b.bytes(), zero_label);
    return b;
}

// Ties the chosen raygen module to what the compiler requires of it. The identity is the SHA-256
// of the raygen, hit and miss sources joined in that order; another order would give the same
// programs a different identity. The coverage check runs before the selection is applied, so an
// exception from it leaves the record without the selection.
void pass_field_program_gate(const Simulator& simulator, const FieldProgramRequirements& compiler,
                             const char* raygen_module, bool turbid, std::uint8_t profile, std::int32_t count,
                             ExecutionRecord& record) {
    const std::string miss = simulator.load_program_source("optical_miss");
    const std::string hit = simulator.load_program_source("optical_hit");
    const std::string raygen = simulator.load_program_source(raygen_module);
    const std::string identity = sha256_hex_of_string(raygen + hit + miss);
    FieldProgramSelection selection;
    selection.present = true;
    selection.requirements = compiler;
    selection.coverage =
        make_native_program_coverage("optix", turbid ? "turbid" : "mesh", compiler.workflow, profile, count, identity);
    check_selected_artifact_coverage(compiler, selection.coverage);
    apply_field_program_selection(record, selection);
}

// Works in two stages. The first looks for a fixed-spectrum program matching radiance mode,
// textures and profile; the second replaces that pick with a run-time-sized program when there was
// no match, when there are media, or when the scene has too many bands. The artifact profile and
// band count for the coverage check are derived last.
BackwardVariantChoice choose_backward_variant(const BackwardSceneFacts& f) {
    BackwardVariantChoice c;
    // A fixed-spectrum candidate, for scenes without media only.
    bool candidate = false;
    bool sampled_candidate = false;
    if (!f.turbid) {
        candidate = true;
        if (f.radiance_mode == 0 && f.textured && f.profile == 1) {
            c.variant = BackwardVariant::reflected_sampled;
            sampled_candidate = true;
        } else if (f.radiance_mode == 0 && f.textured && f.profile == 2) {
            c.variant = BackwardVariant::reflected_reconstructed;
        } else if (f.radiance_mode == 1 && f.textured && f.profile == 1) {
            c.variant = BackwardVariant::thermal_sampled;
            sampled_candidate = true;
        } else if (f.radiance_mode == 2 && f.textured && f.profile == 1) {
            c.variant = BackwardVariant::passive_sampled;
            sampled_candidate = true;
        } else if (!f.textured && f.state_fields && f.radiance_mode == 2) {
            c.variant = BackwardVariant::fluorescence_state;
        } else if (!f.textured && f.radiance_mode == 1) {
            c.variant = BackwardVariant::thermal;
        } else {
            candidate = false;
        }
    }
    // Band count is the final condition. A textured scene of mode 0 and profile 1 gets
    // reflected_sampled up to and including kFixedSpectrumBands bands; with one band more the
    // block below overwrites the variant with plain.
    c.fixed_spectrum = candidate && f.bands <= optix::kFixedSpectrumBands;
    if (!c.fixed_spectrum) {
        // The diffuse programs are taken only when no feature speaks against them: mode 0, no
        // textures, no state fields and diffuse materials throughout. A scene failing one of these
        // falls through to turbid or plain.
        if (!f.turbid && !f.textured && f.radiance_mode == 0 && !f.state_fields && f.all_diffuse) {
            c.variant = BackwardVariant::diffuse;
        } else if (f.turbid && !f.homogeneous && !f.textured && f.radiance_mode == 0 && !f.state_fields &&
                   f.all_diffuse) {
            c.variant = BackwardVariant::turbid_diffuse;
        } else if (f.turbid) {
            c.variant = BackwardVariant::turbid;
        } else {
            c.variant = BackwardVariant::plain;
        }
    }
    // The order of these tests decides overlapping cases: media win over everything else, and
    // state fields win over textures unless a sampled candidate was found.
    if (f.turbid) {
        c.artifact_profile = 2;
    } else if (sampled_candidate) {
        // The flag survives the band limit, so a sampled scene that fell back to the plain program
        // still reports profile 1.
        c.artifact_profile = 1;
    } else if (f.state_fields) {
        c.artifact_profile = 3;
    } else if (f.textured) {
        c.artifact_profile = 2;
    } else {
        c.artifact_profile = 0;
    }
    // A fixed-spectrum program reports its full compiled width, even when the scene has fewer
    // bands.
    c.program_count = c.fixed_spectrum ? optix::kFixedSpectrumBands : f.bands;
    return c;
}

// Splits the image into tiles of whole rows so that one launch stays within the path limit and,
// without a fixed spectrum, within the state budget. Example: 1000 x 1000 pixels, 100 bands and 12
// bytes give 1200 bytes per path, a budget of 447392 paths and so 447 rows, or 447000 paths, per
// tile.
BackwardWorkShape size_backward_work(std::int32_t width, std::int32_t height, std::int32_t bands, bool fixed_spectrum,
                                     std::uint32_t state_bytes) {
    std::uint64_t budget = kMaxPathsPerLaunch;
    if (!fixed_spectrum) {
        // Widened to 64 bits before multiplying so that a large band count cannot wrap. Negative
        // bands count as 0, and the next line keeps a product of 0 out of the division.
        const std::uint64_t per_path = static_cast<std::uint64_t>(std::max<std::int32_t>(bands, 0)) * state_bytes;
        budget = per_path == 0 ? kMaxPathsPerLaunch : kDynamicStateBytes / per_path;
        // Both ends are reached: one band at 12 bytes would allow 44739242 paths and is cut to
        // 4194304, while state above 2^29 bytes per path would give 0 and is raised to 1.
        budget = std::clamp<std::uint64_t>(budget, 1, kMaxPathsPerLaunch);
    }
    BackwardWorkShape s;
    if (width > 0) {
        const std::uint64_t rows = std::min<std::uint64_t>(budget / static_cast<std::uint64_t>(width),
                                                           static_cast<std::uint64_t>(std::max(height, 0)));
        // A tile never has less than one row, so an image wider than the budget exceeds it:
        // 5000000 pixels across still go out as one row of 5000000 paths.
        s.rows_per_tile = static_cast<std::int32_t>(std::max<std::uint64_t>(rows, 1));
    } else {
        s.rows_per_tile = height;
    }
    s.paths_per_launch = s.rows_per_tile * std::max(width, 0);
    // An image of height 0 has a tile height of 1 from above but gets no tiles, so nothing is
    // launched for it.
    s.tiles = s.rows_per_tile > 0 && height > 0 ? static_cast<std::int32_t>(batch_count(height, s.rows_per_tile)) : 0;
    return s;
}

// Checks come first, then pipeline, binding tables, buffers, launches and downloads. Failures are
// thrown, with one exception: transport error flags come back inside the result, which then has no
// radiance. The simulator's kept buffers are in use until the return, so two runs must not overlap
// on it.
OpticalBackwardResult run_backward_optical(Simulator& simulator, SceneManager& scene, std::int32_t spp,
                                           std::int32_t max_depth, const BackwardProgress& progress,
                                           const OpticalOutputSelection& outputs) {
    scene.require_runnable();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    // Refused before any device work: an image of no samples has no estimate.
    check_pass_count(spp);
    const scene::SceneContent& content = scene.content();
    const FieldProgramRequirements compiler = require_compiler_field_requirements(content);
    native_field_requirement(compiler, field_program_scene_facts(content));

    // The time recorded from here covers the launch block and the field checks as well as the
    // pipeline, so it is not zero when the pipeline already exists.
    const auto pipeline_start = std::chrono::steady_clock::now();
    simulator.init();
    const scene::SceneLaunchBlock block = scene.build_scene_launch_block();
    check_observation_source_bands(scene.turbid_residency().fields, content.radiance_mode, content.num_bands,
                                   content.thermal_wavelengths);
    optix::check_spectral_reads(content);
    const BackwardSceneFacts facts = scene_facts(scene, block);
    if (facts.turbid) check_instance_sif_source_fields(scene.instance_sif_source_fields(), block);
    const BackwardVariantChoice choice = choose_backward_variant(facts);
    BackwardVariant variant = choice.variant;
    if (choice.fixed_spectrum) {
        // The builder takes flags instead of the variant. passive_sampled has no flag of its own:
        // it is what the builder falls back to when all five are false.
        variant = simulator.ensure_backward_state_pipeline(
            variant == BackwardVariant::reflected_sampled, variant == BackwardVariant::reflected_reconstructed,
            variant == BackwardVariant::thermal_sampled, variant == BackwardVariant::fluorescence_state,
            variant == BackwardVariant::thermal);
    } else {
        // Likewise plain and turbid have no flag for themselves; the turbid argument tells them
        // apart when both diffuse flags are false.
        variant = simulator.ensure_backward_pipeline(facts.turbid, variant == BackwardVariant::diffuse,
                                                     variant == BackwardVariant::turbid_diffuse);
    }
    ExecutionRecord record(BackendIdentity::optix, WorkflowIdentity::optical_backward, "optix.cuda.optical_backward",
                           true);
    record.pipeline_create_jit_seconds = seconds_since(pipeline_start);
    pass_field_program_gate(simulator, compiler, backward_variant_names(variant).module, facts.turbid,
                            choice.artifact_profile, choice.program_count, record);
    // Must follow the pipeline step: a raygen record is written only for variants made so far, so
    // a table built earlier would lack the one just created.
    simulator.build_optical_sbt(scene);

    const std::int32_t width = block.sensor.width;
    const std::int32_t height = block.sensor.height;
    const std::int32_t bands = block.num_bands;
    check_backward_extent(width, height, bands);
    // One factor is widened first, so the product is formed in 64 bits.
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    // The float64 sums are the largest images; refused as every module
    // refuses an image it cannot size ("image size overflows size_t").
    const std::uint64_t values =
        checked_extent_product({static_cast<std::uint64_t>(pixels), static_cast<std::uint64_t>(bands), sizeof(double)},
                               "image") /
        sizeof(double);
    // Through media the float32 buffer holds each path's radiance, then each
    // path's scratch values: twice the paths.
    const int path_sets = facts.turbid ? 2 : 1;
    // The 12 bytes are one float32 throughput and one float64 radiance per band and path; media
    // double them to 24, matching the doubled item count given to ensure_dynamic_spectrum_buffers
    // below.
    const BackwardWorkShape work =
        size_backward_work(width, height, bands, choice.fixed_spectrum, 12u * static_cast<std::uint32_t>(path_sets));
    // With a run-time-sized spectrum the per-band values live in the dynamic buffers, so the path
    // buffers need only one band.
    simulator.ensure_path_buffers(work.paths_per_launch, choice.fixed_spectrum ? bands : 1);
    if (!choice.fixed_spectrum) {
        simulator.ensure_dynamic_spectrum_buffers(path_sets * work.paths_per_launch, bands, true);
    }

    Simulator::BackwardRunBuffers& kept = simulator.backward_run_buffers();
    const std::size_t len = static_cast<std::size_t>(values);
    if (pixels != kept.film_pixels || bands != kept.film_bands || (len > 0 && !kept.film)) {
        // The old film is released before the new one is allocated, so the two never take device
        // memory together. The shape is zeroed in between: if the allocation throws, the next run
        // sees a mismatch and tries again instead of trusting the old shape.
        kept.film.release();
        kept.film_pixels = 0;
        kept.film_bands = 0;
        kept.film = DeviceBuffer::allocate(len * sizeof(float), "film");
        kept.film_pixels = pixels;
        kept.film_bands = bands;
    }
    // Unlike the film these are freed when the run ends, also when it ends by an exception. A
    // product that was not selected gets no allocation.
    DeviceBuffer sum, sum_sq, aov, orders;
    if (outputs.standard_error) {
        sum = zeroed_doubles(len, "diagnostic sum alloc", "diagnostic sum zero");
        sum_sq = zeroed_doubles(len, "diagnostic sumsq alloc", "diagnostic sumsq zero");
    }
    if (outputs.event_aov) aov = zeroed_doubles(kEventComponentCount * len, "AOV alloc", "AOV zero");
    const std::int32_t slots =
        outputs.scattering_order ? static_cast<std::int32_t>(scattering_order_slot_count(outputs)) : 0;
    if (outputs.scattering_order) {
        orders =
            zeroed_doubles(static_cast<std::size_t>(slots) * len, "scattering-order alloc", "scattering-order zero");
    }
    // A kept film still holds the previous run's values, and several passes share it, so it is
    // cleared once per run and not per pass.
    if (kept.film) platform::device_memset(kept.film.get(), 0, kept.film.bytes(), "film zero");
    // The status words are kept in every run, so that whatever a device
    // program could not trace is reported, whatever the scene holds: the
    // transport error bits, then one bit per Turbid field source error.
    if (!kept.transport_status) {
        kept.transport_status = DeviceBuffer::allocate(2 * sizeof(std::uint32_t), "transport status alloc");
    }
    platform::device_memset(kept.transport_status.get(), 0, 2 * sizeof(std::uint32_t), "transport status reset");

    scene::LaunchParams params;
    // The whole struct is uploaded, so zeroing it first gives fields and padding that are not set
    // below a defined value.
    std::memset(&params, 0, sizeof params);
    optix::BackwardRunHeader h{};
    h.transport_status = kept.transport_status.address();
    h.film = kept.film.address();
    h.diagnostic_sum = sum.address();
    h.diagnostic_sum_sq = sum_sq.address();
    h.aov = aov.address();
    h.scattering_order = orders.address();
    h.order_slots = slots;
    h.max_output_order = outputs.max_output_order;
    h.width = width;
    h.height = height;
    params.scene = block;
    optix::BackwardRunFields f{};
    f.hits = simulator.hits().address();
    f.rngs = simulator.rngs().address();
    f.paths_per_launch = work.paths_per_launch;
    f.bands = bands;
    f.tp = simulator.throughput().address();
    f.rad = simulator.radiance().address();
    f.dynamic_throughput = simulator.dynamic_throughput().address();
    f.dynamic_radiance = simulator.dynamic_radiance().address();
    f.max_depth = max_depth;
    f.rr_depth = transport::kCameraRouletteDepth;
    f.spp = spp;
    // A profile of 0 counts as flat only when the scene really carries field requirements; without
    // them the flag stays off.
    if (content.field_requirements_present && content.field_requirements.profile == 0) f.path_flags |= optix::kPathFlat;
    if (content.field_requirements_present && content.field_requirements.requires_footprint) {
        f.path_flags |= optix::kPathFootprints;
    }
    if (facts.homogeneous) f.path_flags |= optix::kPathHomogeneousMedia;

    const auto& api = platform::optix_api();
    const platform::OptixPipeline pipeline = simulator.backward_pipeline(variant);
    const platform::OptixShaderBindingTable& sbt = simulator.optical_sbt(variant);
    const DeviceBuffer& params_buffer = simulator.params();
    const auto dispatch_start = std::chrono::steady_clock::now();
    // Tiles are the inner loop, so the whole image has the same number of samples after each pass.
    // 40 samples run as passes of 16, 16 and 8, with first_sample 0, 16 and 32.
    for (std::int32_t s = 0; s < spp; s = static_cast<std::int32_t>(batch_end(s, kMaxPassSamples, spp))) {
        const std::int32_t pass = std::min(spp - s, kMaxPassSamples);
        f.first_sample = s;
        f.first_sample_again = s;
        f.pass_samples = pass;
        for (std::int32_t t = 0; t < work.tiles; ++t) {
            h.tile_first_row = t * work.rows_per_tile;
            // The last tile takes the rows that remain: 1000 rows in tiles of 447 end with one of
            // 106. The launch height follows this value, so no ray starts below the image.
            h.tile_rows = std::min(work.rows_per_tile, height - h.tile_first_row);
            optix::store_backward_header(params, h);
            optix::store_backward_fields(params, f);
            platform::copy_host_to_device(params_buffer.get(), &params, sizeof params, "params");
            platform::check_optix(api.launch(pipeline, scene.context().stream(), params_buffer.address(),
                                             sizeof params, &sbt, static_cast<unsigned>(width),
                                             static_cast<unsigned>(h.tile_rows), 1),
                                  "launch");
            // Ctrl-C between launches; the next run clears what this one left.
            runtime::check_interrupt();
        }
        // An OptiX launch only queues work on the stream. Waiting here makes the progress report
        // true for finished samples, and after the last pass it ensures that timing and downloads
        // see completed results.
        platform::check_cuda(platform::cuda_device_synchronize(), "sync");
        if (progress) {
            // The time passed on is the total since the first pass began, in milliseconds, not the
            // length of this pass.
            progress(s + pass, spp,
                     static_cast<float>(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                                  dispatch_start)
                                            .count()));
        }
    }

    OpticalBackwardResult result;
    result.width = width;
    result.height = height;
    result.num_bands = bands;
    // Includes whatever time the progress callback took between passes.
    record.dispatch_seconds = seconds_since(dispatch_start);
    result.execution = record;
    // Word 0 goes back to the caller as flags, word 1 becomes an exception. Word 0 is tested
    // first, so with both set no exception is raised. In word 1 the lowest set bit is the code: a
    // value of 6 raises code 1.
    std::uint32_t status[2] = {0, 0};
    platform::copy_device_to_host(status, kept.transport_status.get(), sizeof status, "transport status download");
    result.native_error_flags = status[0];
    // Shape, execution record and flags are filled by now but radiance is still empty, so a caller
    // has to look at native_error_flags before reading the image.
    if (result.native_error_flags != 0) return result;
    // As the CPU run raises it: the error of a field source a path could
    // not read (the lowest code when several were met).
    if (status[1] != 0) transport::raise_turbid_collision_source_error(static_cast<std::uint32_t>(__builtin_ctz(status[1])));
    result.radiance.assign(len, 0.0f);
    if (len > 0) {
        platform::copy_device_to_host(result.radiance.data(), kept.film.get(), len * sizeof(float), "download");
    }
    // Vectors of products that were not selected stay empty and their data() must not be read; the
    // reduction receives the selection along with the pointers for that reason.
    std::vector<double> s1, s2, a, o;
    if (outputs.standard_error) {
        s1 = download_doubles(sum, len, "diagnostic sum download");
        s2 = download_doubles(sum_sq, len, "diagnostic sumsq download");
    }
    if (outputs.event_aov) a = download_doubles(aov, kEventComponentCount * len, "AOV download");
    if (outputs.scattering_order) {
        o = download_doubles(orders, static_cast<std::size_t>(slots) * len, "scattering-order download");
    }
    // len is the value count of one image. The event array holds kEventComponentCount such images
    // and the scattering-order array holds slots of them.
    reduce_backward_products({len, s1.data(), s2.data(), a.data(), o.data()}, spp, outputs, result);
    return result;
}

}  // namespace vorn
