/*
 * Prepares a scene for a backward render on the CPU and starts it. The run takes the scene's read
 * hold, selects and checks the field program, validates bands, spectra and build state, and then
 * gathers views into the scene's tables for the kernels. Scenes with media go to the media pixel
 * kernel; the others go to the row wavefront or the single-pixel mesh kernel, depending on an
 * environment setting. The kernel scenes are locals captured by reference, which works because the
 * frame returns only after its workers are done.
 */
#include "backends/cpu/backward_run.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/cpu/scene/scene_manager.h"
#include "core/capabilities/sha256.h"
#include "core/physics/sky.h"
#include "core/processes/field_program.h"
#include "core/turbid/observation_fields.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::embree {

namespace {

// The set is tested before it is dereferenced, and a published set without resources counts as
// having no fields.
bool has_process_state_fields(const EmbreeSceneManager& scene) {
    const SceneProcessStateFields& fields = scene.process_state_fields();
    return fields.set && !get_process_state_field_registry(*fields.set).resources.empty();
}

}  // namespace

bool mesh_wavefront_chosen() {
    const char* value = std::getenv("VORN_CPU_WAVEFRONT");
    if (value == nullptr || *value == '\0') return kMeshWavefrontDefault;
    // Only the exact text "0" turns the wavefront off. Unset or empty gives the default, and
    // anything else, such as "false" or "00", turns it on.
    return std::strcmp(value, "0") != 0;
}

// Builds the record of what the compiled field program requires and what this backend covers for
// the scene at hand. The same scene facts feed the requirement check and the mesh entry word, so
// the two cannot disagree about the scene.
FieldProgramSelection backward_field_program(const EmbreeSceneManager& scene) {
    // An unbuilt scene is told to build before it is told which Field models it needs.
    scene.require_built();
    const scene::SceneContent& content = scene.content();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(content);
    const FieldProgramSceneFacts facts = field_program_scene_facts(content);
    native_field_requirement(compiler, facts);
    // Published process state makes a constant program read StateFields.
    std::uint8_t profile = compiler.profile;
    // Only the constant profile is raised; a program with any other profile keeps the one the
    // compiler gave it.
    if (profile == static_cast<std::uint8_t>(FieldProgramProfile::constant) && has_process_state_fields(scene)) {
        profile = static_cast<std::uint8_t>(FieldProgramProfile::state);
    }
    FieldProgramSelection selection;
    selection.requirements = compiler;
    // The coverage carries the possibly raised profile, while selection.requirements keeps the
    // compiler's own. The check that follows compares the two.
    selection.coverage = make_native_program_coverage(kEmbreeBackend.word, mesh_entry_word(facts), compiler.workflow,
                                                      profile, kEmbreeBackend.field_program_coverage_count,
                                                      cpu_transport_source_identity());
    check_selected_artifact_coverage(compiler, selection.coverage);
    selection.present = true;
    return selection;
}

// Hashed once, on first use, and shared by later calls; initialization of a local static is
// thread-safe. The hash covers only the literal below, so a change in the kernels alters the
// identity only when that text is edited too.
const std::string& cpu_transport_source_identity() {
    static const std::string identity =
        sha256_hex_of_string("vorn embree cpu transport: backward, forward, flux, radiation-field and lidar kernels v1");
    return identity;
}

// The view refers to the scene's state fields and fluorescence spectra rather than owning them, so
// it is valid only while the scene is held unchanged.
transport::ShadingView make_scene_shading_view(const EmbreeSceneManager& scene) {
    transport::ShadingView view = transport::make_shading_view(scene.content());
    // Without published state the registry cannot be looked up, so the view keeps what
    // make_shading_view gave it.
    if (scene.process_state_fields().set) {
        transport::attach_state_fields(view, get_process_state_field_registry(*scene.process_state_fields().set),
                                       scene.process_state_fields().binding_indices);
    }
    view.fluorescence.spectra = transport::view_of(scene.primitive_sif_spectra());
    view.fluorescence.bands = scene.sif_band_count();
    view.fluorescence.primitive_count = static_cast<std::int64_t>(scene.n_primitives());
    view.fluorescence.source_id = scene.fluorescence_matrix_set_id();
    view.fluorescence.authoritative = scene.sif_spectra_given_directly();
    return view;
}

MeshKernelScene make_mesh_kernel_scene(const EmbreeSceneManager& scene, int max_depth, int rr_depth,
                                       const OpticalOutputSelection& outputs) {
    const scene::SceneContent& c = scene.content();
    MeshKernelScene kernel;
    kernel.scene = &scene;
    // An alias into the returned object: whatever is set on k below is part of kernel.path.
    transport::BackwardPathScene& k = kernel.path;
    k.shading = make_scene_shading_view(scene);

    k.camera = transport::camera_model(c.sensor, c.sensor_tail);
    k.terrain_following = c.terrain_following;
    // The requirements are read only when the scene says they are present; otherwise footprints
    // stay off.
    k.footprints = c.field_requirements_present && c.field_requirements.requires_footprint;

    k.bands = c.num_bands;
    k.max_depth = max_depth;
    k.rr_depth = rr_depth;
    k.outputs = outputs;
    k.radiance_mode = c.radiance_mode;

    // Every spectral offset is checked before the run reads a table.
    transport::attach_checked_spectral_sources(k, c);

    // Repetition count and cell size describe the periodic tiling, and top_z comes from the built
    // scene rather than from its content. The path needs them together to carry rays across cell
    // walls.
    k.repetitions = c.repetition.num_repetitions;
    k.cell_x = c.repetition.scene_x_size;
    k.cell_y = c.repetition.scene_y_size;
    k.top_z = scene.max_height();

    k.primitive_temperatures = transport::view_of(scene.primitive_temperatures());
    k.primitive_emissivities = transport::view_of(scene.primitive_emissivities());
    k.sif_bands = scene.sif_band_count();
    return kernel;
}

OpticalBackwardResult run_optical_backward_cpu(const EmbreeSceneManager& scene, int passes, int max_depth,
                                               int rr_depth, int num_threads, const runtime::ProgressCallback& progress,
                                               const OpticalOutputSelection& outputs,
                                               std::atomic<std::uint64_t>* segment_counter,
                                               std::atomic<std::uint64_t>* collision_counter) {
    // Taken before anything of the scene is read; the workers keep it.
    runtime::SharedHold hold = scene.lock_for_reading();
    // This comes first among the checks because it requires a built scene, and the later ones read
    // content that assumes one.
    const FieldProgramSelection selection = backward_field_program(scene);
    const scene::SceneContent& content = scene.content();
    check_pass_count(passes);
    scene.require_current_build();
    check_observation_source_bands(scene.turbid_residency().fields, content.radiance_mode, content.num_bands,
                                   content.thermal_wavelengths);
    const bool media = !content.media.media.empty();
    if (media) check_media_run(scene);
    // The override has to be applied before the kernel scene is made, which stores its own copy of
    // the depth.
    max_depth = backend::apply_max_depth_override(max_depth, "[CPU bwd]");

    ExecutionRecord record(BackendIdentity::embree, WorkflowIdentity::optical_backward, "embree.cpu.optical_backward",
                           true);
    apply_field_program_selection(record, selection);
    record.pipeline_create_jit_seconds = 0.0;

    MeshKernelScene kernel_scene = make_mesh_kernel_scene(scene, max_depth, rr_depth, outputs);
    // After the light's offsets, which the kernel scene checks first.
    scene::check_mesh_material_spectra(content, "material spectrum is outside the spectral parameter buffer");
    scene::check_thermal_band_wavelengths(content);
    // Set before the media branch moves the kernel scene, so the counter travels along and
    // segments are counted with either kernel.
    kernel_scene.segment_counter = segment_counter;
    backend::BackwardFrameConfig config;
    // Image extents come from the camera the kernel itself uses, so the frame's rows and pixels
    // match the rays it makes.
    config.width = kernel_scene.path.camera.width;
    config.height = kernel_scene.path.camera.height;
    config.bands = kernel_scene.path.bands;
    config.passes = passes;
    config.num_threads = num_threads;
    config.outputs = outputs;
    config.progress = progress;
    if (media) {
        // kernel_scene is moved from here and must not be read again in this branch, which returns
        // before the mesh code below.
        MediaKernelScene media_scene = make_media_kernel_scene(scene, std::move(kernel_scene));
        // Collisions exist only in media, so a run without them leaves the caller's counter
        // untouched.
        media_scene.collision_counter = collision_counter;
        return backend::run_backward_frame(
            config, record,
            [&media_scene](int x, int y, int pass, backend::PathSample& sample) {
                return trace_backward_pixel_media(media_scene, x, y, pass, sample);
            },
            std::move(hold));
    }
    // Both mesh kernels give the same samples bit for bit, so this choice affects speed and not
    // the image.
    if (!mesh_wavefront_chosen()) {
        return backend::run_backward_frame(
            config, record,
            [&kernel_scene](int x, int y, int pass, backend::PathSample& sample) {
                return trace_backward_pixel_mesh(kernel_scene, x, y, pass, sample);
            },
            std::move(hold));
    }
    // Each worker makes its wavefront on its own thread, as the pixel
    // kernel's samples are.
    std::vector<std::unique_ptr<MeshWavefront>> wavefronts(
        static_cast<std::size_t>(runtime::resolve_thread_count(num_threads)));
    // The frame resolves the same num_threads as the vector above, so worker index t always has a
    // slot.
    return backend::run_backward_frame_rows(
        config, record,
        [&kernel_scene, &wavefronts, &config](int t, int y, int pass, const backend::BackwardRowSink& sink) {
            std::unique_ptr<MeshWavefront>& own = wavefronts[static_cast<std::size_t>(t)];
            // Made on the worker's first row and kept for all later rows and passes, so its arrays
            // are allocated once. Slot t belongs to one worker, hence no lock.
            if (!own) own = std::make_unique<MeshWavefront>(config.width, config.bands, config.outputs);
            trace_backward_row_mesh(kernel_scene, *own, y, pass, sink);
        },
        std::move(hold));
}

}  // namespace vorn::embree
