/*
 * Renders a scene's image by tracing paths back from the sensor with Vulkan compute shaders, and
 * derives reflectance factors from such images. render_backward runs the steps in order: checks,
 * the plan (which shader variant, wavefront or not), host tables, sizes, uploads, pipelines,
 * descriptors, chunked passes and the readback. The checks and sizes come before the first buffer
 * grows, so a refused request leaves the buffers as they were. simulate_backward and simulate_brf
 * both take the run guard and then call render_backward, which takes none. Buffers and pipelines
 * stay with the scene manager between runs.
 */
#include "backends/vulkan/workflows/optical_backward.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_tables.h"
#include "backends/vulkan/turbid_observation_fields.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/capabilities/field_program_mismatch.h"
#include "core/capabilities/input_checks.h"
#include "core/capabilities/run_counts.h"
#include "core/physics/bsdf.h"
#include "core/physics/turbid_medium.h"
#include "core/physics/vec3.h"
#include "core/processes/field_program.h"
#include "core/processes/state_field.h"
#include "core/turbid/observation_fields.h"
#include "core/transport/scene_shading_view.h"
#include "core/transport/surface_shading.h"

namespace vorn::vulkan {

// ---- buffer set and pipeline family --------------------------------------------------

OpticalBufferSet::~OpticalBufferSet() {
    // The test reads i before it is lowered, so the body sees the last slot first and slot 0 last,
    // and the unsigned index is never used after it wraps.
    for (std::size_t i = kSlots; i-- > 0;) slots[i].reset();
}

// Pipelines go before the layout they were made with, and the descriptor set layout goes with it
// at the end. As Vulkan requires, no submitted work may still use them when this is called.
void OpticalPipelineFamily::destroy(VkDevice device) noexcept {
    destroy_pipelines(device, variants.data(), variants.size());  // in OpticalVariant order
    destroy_pipelines(device, wavefront.data(), wavefront.size());
    destroy_layouts(device, pipeline_layout, set_layout);
}

// Refuses contradictory requests first, then picks by precedence: homogeneous, turbid, state,
// thermal, and last the plain surface variants. The order of the tests is the rule, since a
// request can satisfy several of them. For example workflow 4 with constant set, no media and
// profile 0 passes the first tests and ends as thermal_constant.
OpticalVariant select_optical_variant(const OpticalVariantRequest& r) {
    if (r.index != 0) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    if (r.constant && r.sampled) throw std::invalid_argument("Vulkan optical pipeline profile is ambiguous");
    if (r.profile == 3 && (r.constant || r.sampled))
        throw std::invalid_argument("Vulkan StateField pipeline profile is ambiguous");
    // plan_backward clears both flags for turbid scenes and for profile 3, so a request it builds
    // passes these tests. They catch a request put together by hand.
    if (r.turbid && (r.constant || r.sampled))
        throw std::invalid_argument("Vulkan Turbid optical pipeline has no surface-only profile");
    // Only surface requests are held to workflows 1 and 4. A turbid or profile 3 request skips
    // this test whatever its workflow, and the lines below then choose by the medium or the
    // profile.
    if (!r.turbid && r.profile != 3 && r.workflow != 1 && r.workflow != 4) {
        raise_field_program_mismatch(std::string("Vulkan backward surface pipeline received workflow '") +
                                         field_program_workflow_name(r.workflow) + "'",
                                     "workflow: the surface pipeline serves optical_surface and thermal_surface");
    }
    // This comes before the turbid tests, so a scene with both leaf media and a homogeneous medium
    // gets the homogeneous file. Which of the two entry points runs is then settled by the turbid
    // flag in optical_variant_entry.
    if (r.homogeneous) return OpticalVariant::homogeneous;
    // The narrower case has to stand above the next line, which takes any turbid request of
    // workflow 1 and would hide it.
    if (r.turbid && r.workflow == 1 && r.profile == 1) return OpticalVariant::turbid_reflected_sampled;
    if (r.turbid && r.workflow == 1) return OpticalVariant::turbid_reflected;
    if (r.turbid) return OpticalVariant::turbid;
    if (r.profile == 3) return OpticalVariant::state;
    if (r.workflow == 4) {
        return r.constant ? OpticalVariant::thermal_constant
                          : r.sampled ? OpticalVariant::thermal_sampled : OpticalVariant::thermal;
    }
    // With neither flag set the result is plain. From plan_backward that means a scene whose
    // textures include an RGB representation, because the other texture scenes set sampled and the
    // scenes without fields set constant.
    return r.constant ? OpticalVariant::constant : r.sampled ? OpticalVariant::sampled : OpticalVariant::plain;
}

// The file a variant's pipeline is loaded from. A new enumerator needs a case here and a place in
// the family's variants array, which is indexed by the enumerator's value.
const char* optical_variant_file(OpticalVariant v) {
    switch (v) {
        case OpticalVariant::plain: return "backward_optical.spv";
        case OpticalVariant::constant: return "backward_optical_constant.spv";
        case OpticalVariant::state: return "backward_optical_state.spv";
        case OpticalVariant::sampled: return "backward_optical_sampled.spv";
        case OpticalVariant::thermal: return "backward_optical_thermal.spv";
        case OpticalVariant::thermal_constant: return "backward_optical_thermal_constant.spv";
        case OpticalVariant::thermal_sampled: return "backward_optical_thermal_sampled.spv";
        case OpticalVariant::homogeneous: return "backward_optical_homogeneous.spv";
        case OpticalVariant::turbid: return "backward_optical_turbid.spv";
        case OpticalVariant::turbid_reflected: return "backward_optical_turbid_reflected.spv";
        case OpticalVariant::turbid_reflected_sampled: return "backward_optical_turbid_reflected_sampled.spv";
    }
    return "";
}

namespace {

// The variants that use the turbid entry point whatever the scene's flag says. The homogeneous
// variant is left out because for it the flag decides; both callers below add that case
// themselves.
bool turbid_entry_variant(OpticalVariant v) {
    return v == OpticalVariant::turbid || v == OpticalVariant::turbid_reflected ||
           v == OpticalVariant::turbid_reflected_sampled;
}

}  // namespace

// The name must match an entry point inside the file optical_variant_file gives. The homogeneous
// file is used with either name: with leaf media present it runs backwardOpticalTurbid, else
// backwardOptical.
const char* optical_variant_entry(OpticalVariant v, bool turbid) {
    if (turbid_entry_variant(v) || (v == OpticalVariant::homogeneous && turbid)) return "backwardOpticalTurbid";
    return "backwardOptical";
}

// True for exactly the pipelines that start at backwardOpticalTurbid. The condition repeats the
// one in optical_variant_entry, so a change to one belongs in the other. ensure_optical_pipeline
// turns the result into the pipeline's creation flag.
bool optical_variant_unoptimised(OpticalVariant v, bool turbid) {
    return turbid_entry_variant(v) || (v == OpticalVariant::homogeneous && turbid);
}

const char* optical_wavefront_file(OpticalWavefrontPipeline pipeline) {
    switch (pipeline) {
        case OpticalWavefrontPipeline::trace: return "backward_optical_wavefront_trace.spv";
        case OpticalWavefrontPipeline::diffuse_trace: return "backward_optical_wavefront_diffuse_trace.spv";
        case OpticalWavefrontPipeline::resolve: return "backward_optical_wavefront_resolve.spv";
    }
    return "";
}

// The two trace files share one entry name, so the diffuse choice shows in the file alone.
const char* optical_wavefront_entry(OpticalWavefrontPipeline pipeline) {
    return pipeline == OpticalWavefrontPipeline::resolve ? "wavefrontOpticalResolve" : "wavefrontOpticalTrace";
}

// A single fact against it is enough to send the run to the one-stage variant. Zero and negative
// repetition counts both mean that the scene is not repeated. plan_backward fills in the facts and
// keeps the answer for the whole run.
bool optical_wavefront_path(const OpticalWavefrontFacts& f) {
    return !f.media && !f.thermal && f.no_fields && f.radiance_mode == 0 && !f.terrain_following &&
           f.repetitions <= 0 && !f.standard_error && !f.event_aov && !f.scattering_order && !f.sif_faces_bound;
}

// The file whose bytes identify the run's Field program, which can differ from the file that runs.
// The name follows the profile, while the variant follows the tables. With a texture record that
// no material uses and profile 0, the variant is sampled but the identity is
// backward_optical_constant.spv. Workflow 4 with profile 1 gives
// backward_optical_thermal_sampled.spv.
std::string optical_identity_file(OpticalVariant variant, const OpticalVariantRequest& r) {
    if (variant == OpticalVariant::homogeneous) return "backward_optical_homogeneous.spv";
    if (r.turbid) return optical_variant_file(variant);
    if (r.profile == 3) return "backward_optical_state.spv";
    std::string name = "backward_optical";
    if (r.workflow == 4) name += "_thermal";
    if (r.profile == 0) name += "_constant";
    if (r.profile == 1) name += "_sampled";
    return name + ".spv";
}

std::uint32_t optical_chunk_rows(std::uint32_t samples_per_pass, std::uint32_t band_groups, std::uint32_t width,
                                 std::uint32_t height) {
    // One row's work is samples x band groups x width. The floor of 1 keeps the division below
    // defined when a factor is zero.
    const std::uint64_t per_row = std::max<std::uint64_t>(
        1, std::uint64_t{samples_per_pass} * std::uint64_t{band_groups} * std::uint64_t{width});
    // As many rows as fit a budget of 4194304 sample and band-group items, rounded down. With 16
    // samples, one group and a width of 1024, a row costs 16384 and 256 rows fit. A row dearer
    // than the budget gives 0, which the clamp raises to one, and the upper bound is kept at 1 or
    // more because std::clamp needs its bounds in order.
    const std::uint64_t rows = std::uint64_t{4194304} / per_row;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rows, 1, std::max<std::uint32_t>(height, 1)));
}

// Turns each sum of squared deviations S over n samples into the standard error of the mean,
// sqrt(S / (n (n - 1))), in place. With n = 4 and S = 12 the divisor is 12 and the result 1.
void compute_standard_error(std::vector<float>& values, std::int32_t spp) {
    // One sample has no spread to measure and would divide by zero, so the image is reported as
    // zeros.
    if (spp < 2) {
        std::fill(values.begin(), values.end(), 0.0f);
        return;
    }
    const double n = static_cast<double>(spp);
    // The divisor is formed in double because n x (n - 1) passes the 32-bit range from about 46000
    // samples on. A sum that rounding left slightly below zero counts as zero, which keeps the
    // root real.
    for (float& v : values) v = static_cast<float>(std::sqrt(std::max(0.0, static_cast<double>(v)) / (n * (n - 1.0))));
}

// ---- the run ---------------------------------------------------------------------------

namespace {

// backward_optical_records.glsl declares the medium record with this many projection values.
static_assert(physics::kProjectionZenithCount == 91 && sizeof(physics::OpticalTurbidMedium) == 404,
              "medium record is 404 bytes with 91 projection values");




// Slots of the buffer set, by content.
enum Slot : std::size_t {
    // These numbers place a buffer in the set and are not shader bindings: the film is slot 22 and
    // binding 8. backward_bindings holds the table from one to the other, so a new slot needs an
    // entry there before a shader can see it.
    kPositions = 0,
    kNormals = 1,
    kTexcoords = 2,
    kTriangles = 3,
    kMeshes = 4,
    kInstances = 5,
    kMaterials = 6,
    kSpectral = 7,
    kPropertyFields = 8,
    kSurfaceClosures = 9,
    kThermalClosures = 10,
    kTextureRecords = 11,
    kTextureValues = 12,
    kTextureWavelengths = 13,
    kStateFieldResources = 14,
    kStateFieldValues = 15,
    kShadingTables = 16,
    kPrimitiveSif = 27,
    kFilm = 22,
    // Holds the host's copy of the film. It is the target of the final copy and has no binding.
    kFilmReadback = 23,
    kParams = 24,
    kPrimitiveOffsets = 25,
    kPrimitiveThermal = 26,
    kMedia = 28,
    kMaterialMedium = 29,
    kInstanceSunlit = 30,
    kInstanceShaded = 31,
    kInstanceFraction = 32,
    kInstanceEmissivity = 33,
    kInstanceSif = 34,
    kChunkWork = 17,
    kWavefrontQueue = 21,
    kStandardErrorA = 35,
    kStandardErrorB = 36,
    kEvents = 37,
    kOrders = 38,
    kErrorWord = 39,
};

constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Beside its use in the shaders, the film is cleared with vkCmdFillBuffer, which needs the
// destination flag, and copied to the readback buffer, which needs the source flag.
constexpr VkBufferUsageFlags kFilmUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// Offsets are in bytes, as the shader's block is laid out, and must be multiples of 4: offset 152
// is word 38. The block holds integers, so a float's bits are copied in without conversion.
void put_float(OpticalParameterBlock& p, int offset, float v) { std::memcpy(&p[offset / 4], &v, 4); }
void put_int(OpticalParameterBlock& p, int offset, std::int32_t v) { p[offset / 4] = v; }

// One host vector into its slot, grown to hold it; an empty table binds one
// zero record.
template <typename T>
Buffer& upload_slot(VulkanContext& ctx, std::unique_ptr<Buffer>& slot, const std::vector<T>& values,
                    const char* what) {
    // An empty vector is replaced by one zero record, since Vulkan has no buffers of size zero.
    // The call repeats itself once with that record and then takes the path below.
    if (values.empty()) {
        std::vector<T> zero;
        one_record_if_empty(zero);
        return upload_slot(ctx, slot, zero, what);
    }
    const VkDeviceSize bytes = values.size() * sizeof(T);
    // Refuses a table larger than one descriptor can address before its slot grows. The message
    // carries the name passed in, which is how a caller learns which table was too large.
    check_storage_binding(bytes, ctx.limits.max_storage_buffer_range, what);
    Buffer& b = grow_workflow_buffer(ctx, kStorage, slot, bytes);
    b.upload(values.data(), bytes, 0);
    return b;
}

// For images the shaders add to. The slot is kept between runs, so its old contents must be
// overwritten with zeros. At least one float is written even for a count of zero.
Buffer& zeroed_slot(VulkanContext& ctx, std::unique_ptr<Buffer>& slot, std::uint64_t floats, const char* what) {
    const std::vector<float> zeros(static_cast<std::size_t>(std::max<std::uint64_t>(1, floats)), 0.0f);
    return upload_slot(ctx, slot, zeros, what);
}


}  // namespace

// Makes the shared layouts on the first call and then the variant's pipeline. The pipeline is
// stored without looking at the slot, so the slot must still be null: render_backward tests that
// before calling, and a call without the test would lose the handle already there.
void VulkanSceneManager::ensure_optical_pipeline(OpticalVariant variant, bool turbid) {
    VkDevice device = context_->device;
    OpticalPipelineFamily& f = optical_pipelines_;
    // The layouts do not depend on the variant. All pipelines of the family use them, the
    // wavefront's two stages included, and one descriptor set therefore serves whichever pipeline
    // runs.
    if (f.set_layout == VK_NULL_HANDLE) f.set_layout = create_scene_set_layout(device, OpticalPipelineFamily::kBindings);
    if (f.pipeline_layout == VK_NULL_HANDLE) f.pipeline_layout = create_pipeline_layout(device, f.set_layout, 0);
    VkPipeline& slot = f.variants[static_cast<std::size_t>(variant)];
    const VkPipelineCreateFlags flags =
        optical_variant_unoptimised(variant, turbid) ? VK_PIPELINE_CREATE_DISABLE_OPTIMIZATION_BIT : 0;
    slot = create_compute_pipeline(device, context_->pipeline_cache, shader_path(optical_variant_file(variant)),
                                   f.pipeline_layout, optical_variant_entry(variant, turbid), "optical", nullptr,
                                   flags, true);
}

void VulkanSceneManager::ensure_optical_wavefront_pipelines(bool diffuse) {
    OpticalPipelineFamily& f = optical_pipelines_;
    // The layout is made by ensure_optical_pipeline, so that call has to come first, even for a
    // run that will dispatch nothing but the wavefront stages.
    if (f.pipeline_layout == VK_NULL_HANDLE)
        throw std::logic_error("Vulkan optical descriptor layout must exist before wavefront pipeline creation");
    const OpticalWavefrontPipeline trace =
        diffuse ? OpticalWavefrontPipeline::diffuse_trace : OpticalWavefrontPipeline::trace;
    for (const OpticalWavefrontPipeline p : {trace, OpticalWavefrontPipeline::resolve}) {
        VkPipeline& slot = f.wavefront[static_cast<std::size_t>(p)];
        // Stages made by an earlier run are kept. A scene that switches between diffuse and other
        // materials therefore adds one trace pipeline and keeps the same resolve stage.
        if (slot != VK_NULL_HANDLE) continue;
        slot = create_compute_pipeline(context_->device, context_->pipeline_cache, shader_path(optical_wavefront_file(p)),
                                       f.pipeline_layout, optical_wavefront_entry(p), "optical wavefront");
    }
}

namespace {

// Rows 1 to 10 of the checks: the scene, the sensor and the arguments.
void check_backward_request(const scene::SceneContent& c, bool built, std::int32_t spp, std::int32_t max_depth) {
    const scene::SensorBlock& sensor = c.sensor;
    if (!built) throw std::runtime_error("Vulkan: build the scene before simulating an image");
    const auto type = static_cast<std::uint32_t>(sensor.type);
    // Tested on the raw number, so a type outside these five is refused before its geometry is
    // looked at. The tests below then ask each type for what it uses: an extent for type 0, a
    // field of view for types 1, 3 and 4, and neither for type 6.
    if (type != 0 && type != 1 && type != 3 && type != 4 && type != 6) {
        throw std::runtime_error(
            "Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    }
    if (sensor.width <= 0 || sensor.height <= 0)
        throw std::invalid_argument("Vulkan: sensor image dimensions must be positive");
    if (type == 0 && (sensor.ortho_width <= 0.0f || sensor.ortho_height <= 0.0f))
        throw std::invalid_argument("Vulkan: orthographic sensor extent must be positive");
    if ((type == 1 || type == 3 || type == 4) && sensor.fov <= 0.0f)
        throw std::invalid_argument("Vulkan: sensor field of view must be positive");
    if (c.num_bands <= 0) throw std::invalid_argument("Vulkan: number of bands must be positive");
    if (spp <= 0) throw std::invalid_argument("Vulkan: samples per pixel must be positive");
    if (max_depth <= 0) throw std::invalid_argument("Vulkan: maximum path depth must be positive");
    // Later steps lean on this: plan_backward asks whether all materials are diffuse, which would
    // be true of an empty list.
    if (c.materials.materials.empty()) throw std::runtime_error("Vulkan: scene has no optical materials");
    if (c.spectral_params.empty()) throw std::runtime_error("Vulkan: spectral parameter buffer is empty");
}

// Rows 12 to 18: band-long tables and the light sources' spectra.
void check_backward_spectra(const scene::SceneContent& c, const PrimitiveProcessState& state) {
    // Each table is checked to hold the band count from its offset on, because the shader reads it
    // by offset alone.
    const std::int32_t bands = c.num_bands;
    if (c.thermal_mode && c.thermal_wavelengths.size() != static_cast<std::size_t>(bands))
        throw std::invalid_argument("Vulkan: thermal mode requires one wavelength per band");
    // Any texture record calls for wavelengths, in thermal mode or not. A scene with no textures
    // outside thermal mode may leave them out.
    if (!c.textures.records.empty() && c.thermal_wavelengths.size() != static_cast<std::size_t>(bands))
        throw std::invalid_argument("Vulkan: texture Fields require one physical wavelength per simulation band");
    if (state.fields().binding_indices[4] >= 0 && state.sif_band_count() != bands)
        throw std::invalid_argument("Vulkan: primitive SIF band count must match the simulation bands");
    // Length and offsets are held in 64 bits, so that an offset near the 32-bit limit plus the
    // band count is compared as it is and does not wrap to a small number.
    const std::int64_t spectral_length = static_cast<std::int64_t>(c.spectral_params.size());
    const std::int64_t sun_offset = c.emitter.spectral_offset;
    // The sun must have a spectrum, so a negative offset is an error here. For the three sky
    // tables below a negative offset means that the sky has no such table, and the test is
    // skipped.
    if (sun_offset < 0 || sun_offset + bands > spectral_length)
        throw std::out_of_range("Vulkan: sun spectrum is outside the spectral parameter buffer");
    if (c.sky.sky_offset >= 0 && c.sky.sky_offset + std::int64_t{bands} > spectral_length)
        throw std::out_of_range("Vulkan: sky spectrum is outside the spectral parameter buffer");
    if (c.sky.hw_sky_offset >= 0 && c.sky.hw_sky_offset + 10 * std::int64_t{bands} > spectral_length)
        throw std::out_of_range("Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer");
    // This table takes 512 values per band. With 4 bands at offset 100 it needs 2048 values, so
    // the buffer must hold at least 2148.
    if (c.sky.directional_sky_offset >= 0 && c.sky.directional_sky_offset + 512 * std::int64_t{bands} > spectral_length)
        throw std::out_of_range("Vulkan: directional sky table is outside the spectral parameter buffer");
}

// Rows 20 to 22, mesh by mesh (a mesh without normals shades with its
// geometric normal). True when a mesh is the boundary of a homogeneous medium.
bool check_backward_meshes(const scene::SceneContent& c) {
    const auto& materials = c.materials.materials;
    const std::int64_t spectral_length = static_cast<std::int64_t>(c.spectral_params.size());
    bool any_homogeneous_boundary = false;
    for (const scene::SceneMesh& mesh : c.geometry.meshes) {
        // Comes first because the material is read by this index on the next line.
        if (mesh.material < 0 || static_cast<std::size_t>(mesh.material) >= materials.size())
            throw std::out_of_range("Vulkan: mesh material id is outside the material table");
        const scene::SceneMaterial& m = materials[static_cast<std::size_t>(mesh.material)];
        bool supported = scene::builtin_surface_material(m);
        // Asked only when the material is not a built-in surface. A mesh with a built-in surface
        // is accepted as such and does not set the flag, while one accepted as a medium boundary
        // makes plan_backward choose the homogeneous variant.
        if (!supported && homogeneous_medium_boundary(c, mesh.material)) {
            supported = true;
            any_homogeneous_boundary = true;
        }
        if (!supported) throw std::runtime_error("Vulkan optical transport does not support this surface property");
        // Boundary materials go through this test as well, since it stands after both ways of
        // being accepted.
        if (!scene::material_spectrum_fits(m, c.num_bands, spectral_length))
            throw std::out_of_range("Vulkan: material spectrum is outside the spectral parameter buffer");
    }
    return any_homogeneous_boundary;
}

// What the run decided: the scene's media, the profile, the variant and
// whether it takes the wavefront path.
struct BackwardPlan {
    // This flag and the next are independent: a scene may hold both kinds of medium, and then both
    // are true.
    bool turbid = false;       // leaf media
    bool homogeneous = false;  // a homogeneous medium record
    // The requirements' profile, raised from 0 to 3 when the scene has StateField resources.
    // optical_identity_file names 0 constant, 1 sampled and 3 state.
    std::uint8_t profile = 0;
    OpticalVariantRequest request;
    OpticalVariant variant = OpticalVariant::plain;
    bool wavefront = false;
    bool diffuse = false;  // every material diffuse: the wavefront's diffuse trace
    bool sif_faces_bound = false;
    std::int32_t max_order = 0;
    std::int64_t order_planes = 0;  // scattering-order planes the shader writes
};

BackwardPlan plan_backward(const scene::SceneContent& c, const PrimitiveProcessState& state,
                           const FieldProgramRequirements& compiler, const OpticalOutputSelection& outputs,
                           bool any_homogeneous_boundary) {
    BackwardPlan plan;
    // Any medium that is not marked homogeneous counts as leaf medium, so a new medium kind would
    // be treated as leaves until it is given its own case.
    for (const scene::OpticalTurbidMedium& m : c.media.media) {
        if (m.medium_kind == scene::kMediumHomogeneous) {
            plan.homogeneous = true;
        } else {
            plan.turbid = true;
        }
    }
    plan.profile = compiler.profile;
    const SceneProcessStateFields& fields = state.fields();
    const bool state_fields = fields.set && !get_process_state_field_registry(*fields.set).resources.empty();
    // Only a constant profile is raised. A profile of 1 stays as it is even with StateField
    // resources present, and those still make no_fields false below.
    if (plan.profile == 0 && state_fields) plan.profile = 3;
    // The variant follows what the tables hold (an unbound texture still
    // selects a texture-reading variant); the Field-program identity follows
    // the profile. A state profile passes neither flag, which the creator
    // would refuse as ambiguous.
    const bool no_fields = c.textures.records.empty() && !state_fields;
    // True for an empty list too, which does no harm, because sampled also asks that the scene
    // have fields.
    const bool no_rgb = std::none_of(c.textures.records.begin(), c.textures.records.end(),
                                     [](const scene::TextureRecord& t) { return t.representation == scene::kTextureRgb2Spec; });
    OpticalVariantRequest& request = plan.request;
    request.turbid = plan.turbid;
    // This flag needs no_fields and the next needs its opposite, so they can never both be set and
    // select_optical_variant does not find the request ambiguous.
    request.constant = !plan.turbid && plan.profile != 3 && no_fields;
    request.sampled = !plan.turbid && plan.profile != 3 && !no_fields && no_rgb;
    request.workflow = compiler.workflow;
    request.profile = plan.profile;
    // Either a medium record or a boundary mesh selects the homogeneous variant. plan.homogeneous
    // stays with the records alone, and it is what decides the extra scattering-order plane.
    request.homogeneous = plan.homogeneous || any_homogeneous_boundary;
    plan.variant = select_optical_variant(request);
    // No binding carries the instance fluorescence tables over grid cells
    // and leaf orientations: such leaf media are not built.
    const InstanceSifSourceFields& sif_fields = state.instance_sif_source_fields();
    if (plan.turbid && !sif_fields.spatial_spectra.empty() && !sif_fields.orientation_spectra.empty()) {
        throw std::runtime_error(
            "Vulkan backward optical run does not render leaf-medium fluorescence over grid cells and leaf "
            "orientations (set_instance_sif_source_fields); clear_instance_sif_source_fields() renders the leaves "
            "with their instance spectra. No fallback was performed.");
    }
    transport::check_homogeneous_media_blocks(c);
    const ProcessBindingIndices& process_slots = fields.binding_indices;
    // Both bindings must be present. With one of them missing the shader is told there are none,
    // and the wavefront path is not ruled out by them.
    plan.sif_faces_bound = process_slots[4] >= 0 && process_slots[5] >= 0;
    OpticalWavefrontFacts facts;
    facts.media = plan.turbid || request.homogeneous;
    // Thermal work on a turbid or state scene is not counted here, since the media and no_fields
    // facts already keep those scenes off the wavefront path.
    facts.thermal = !plan.turbid && plan.profile != 3 && compiler.workflow == 4;
    facts.no_fields = no_fields;
    facts.radiance_mode = c.radiance_mode;
    facts.terrain_following = c.terrain_following;
    facts.repetitions = c.repetition.num_repetitions;
    facts.standard_error = outputs.standard_error;
    facts.event_aov = outputs.event_aov;
    facts.scattering_order = outputs.scattering_order;
    facts.sif_faces_bound = plan.sif_faces_bound;
    plan.wavefront = optical_wavefront_path(facts);
    const auto& materials = c.materials.materials;
    // One material of another kind makes this false, used by a mesh or not. It decides between the
    // two trace stages and has no effect when the wavefront path is not taken.
    plan.diffuse = std::all_of(materials.begin(), materials.end(), [](const scene::SceneMaterial& m) {
        const std::int32_t kind = scene::material_surface_kind(m);
        return kind == physics::kSurfaceModelLambertian || kind == physics::kSurfaceModelDiffuseTransmitter;
    });
    // An order of 3 gives 5 planes, and 6 with a homogeneous medium. When order images are not
    // asked for, the order is 0 and the plane count is computed but sizes no buffer.
    plan.max_order = outputs.scattering_order ? outputs.max_output_order : 0;
    // With a homogeneous medium the order images carry one plane more, the shader's own.
    // In 64 bits: any non-negative order is asked for, and a count the
    // device cannot hold is refused with the planes' binding.
    plan.order_planes = std::int64_t{plan.max_order} + 2 + (plan.homogeneous ? 1 : 0);
    return plan;
}

// The host tables of step 2.
struct BackwardTables {
    MeshTables mesh;
    std::vector<InstanceDeviceRecord> instances;
    std::vector<std::int32_t> primitive_offsets;
    std::int32_t total_primitives = 0;
    std::vector<MaterialDeviceRecord> materials;
    SurfaceShadingTables shading;
    bool temperatures_given = false, emissivities_given = false;
    // For 3 primitives the temperatures are values 0 to 2 and the emissivities values 3 to 5. A
    // half that was not given is zero, and the flags above tell the shader not to take it as data.
    std::vector<float> primitive_thermal;  // temperatures, then emissivities, per primitive
    MediaTables media;
    bool instance_thermal = false;  // every leaf region's thermal state is held
    bool instance_sif = false;
};

BackwardTables pack_backward_tables(const scene::SceneContent& c, const PrimitiveProcessState& state,
                                    const std::vector<MeshDeviceObjects>& mesh_objects,
                                    const std::vector<std::int32_t>& offsets_with_total, std::int32_t primitives) {
    // Gathers the tables in host memory alone. Nothing is on the device yet, so a failure here
    // leaves the buffers of the last run as they were.
    BackwardTables t;
    t.mesh = pack_mesh_tables(c.geometry, mesh_objects);
    pad_missing_normals(c.geometry, t.mesh);
    t.instances = pack_instance_records(c.geometry.instances);
    // The offsets come with one entry more than there are instances, the last being the total. It
    // is split off here so that the uploaded table has one entry per instance; the vector must
    // therefore not be empty.
    t.total_primitives = offsets_with_total.back();
    t.primitive_offsets.assign(offsets_with_total.begin(), offsets_with_total.end() - 1);
    t.materials = pack_material_records(c.materials.materials);
    t.shading = pack_surface_shading_tables(c, state, c.num_bands, primitives);
    t.shading.words[kWordInstances] = static_cast<std::int32_t>(c.geometry.instances.size());
    // The shader's word is a signed 32-bit integer. A larger count is held at its maximum, where a
    // plain cast would turn it negative.
    t.shading.words[kWordInstanceSifValues] =
        static_cast<std::int32_t>(std::min<std::size_t>(state.instance_sif_spectra().size(), INT32_MAX));
    const std::vector<float>& temperatures = state.primitive_temperatures();
    const std::vector<float>& emissivities = state.primitive_emissivities();
    const std::int32_t n = t.total_primitives;
    // A table counts as given when it covers all the primitives. A shorter one is ignored as a
    // whole, so that no primitive is read past its end.
    t.temperatures_given = temperatures.size() >= static_cast<std::size_t>(n) && !temperatures.empty();
    t.emissivities_given = emissivities.size() >= static_cast<std::size_t>(n) && !emissivities.empty();
    // The max keeps two zero values for a scene without primitives.
    t.primitive_thermal.assign(static_cast<std::size_t>(2 * std::max(n, 1)), 0.0f);
    if (t.temperatures_given) std::copy_n(temperatures.begin(), n, t.primitive_thermal.begin());
    if (t.emissivities_given) std::copy_n(emissivities.begin(), n, t.primitive_thermal.begin() + n);
    t.media = pack_media_tables(c);
    const std::size_t n_instances = c.geometry.instances.size();
    // Needs all four instance tables to reach the last instance. One short table turns the whole
    // instance thermal state off, because the shader has a single flag bit for the four.
    t.instance_thermal = n_instances > 0 && state.instance_temperature_sunlit().size() >= n_instances &&
                         state.instance_temperature_shaded().size() >= n_instances &&
                         state.instance_sunlit_fraction().size() >= n_instances &&
                         state.instance_emissivity().size() >= n_instances;
    t.instance_sif = !state.instance_sif_spectra().empty();
    return t;
}

// Passes, chunks and the sizes of the images.
struct BackwardGeometry {
    std::uint32_t W = 0, H = 0;
    // Capped at 16: a run of 40 samples has P = 16 and is made in three passes.
    std::uint32_t P = 0;  // samples per pass at most
    std::uint32_t G = 0;  // band groups of four
    std::uint32_t R = 0;  // rows per chunk at most
    std::uint64_t image_floats = 0, film_bytes = 0;
    std::uint64_t queue_bytes = 0;  // the wavefront queue of a chunk
};

BackwardGeometry backward_geometry(const VulkanContext& ctx, const scene::SensorBlock& sensor, std::int32_t spp,
                                   std::int32_t bands, const OpticalOutputSelection& outputs, const BackwardPlan& plan) {
    BackwardGeometry g;
    g.W = static_cast<std::uint32_t>(sensor.width);
    g.H = static_cast<std::uint32_t>(sensor.height);
    g.P = static_cast<std::uint32_t>(std::min(spp, 16));
    g.G = static_cast<std::uint32_t>(batch_count(bands, 4));
    // Refused as every module refuses an image it cannot size ("image size overflows size_t").
    g.film_bytes = checked_extent_product({g.W, g.H, static_cast<std::uint64_t>(bands), 4}, "image");
    g.image_floats = g.film_bytes / 4;
    const std::uint64_t range = ctx.limits.max_storage_buffer_range;
    check_storage_binding(g.film_bytes, range, "backward optical film");
    // Within the film's range, so that a row's samples and the chunk's queue are counted in 64 bits.
    g.R = optical_chunk_rows(g.P, g.G, g.W, g.H);
    // The event images are four images of the film's size, hence the factor, which comes back
    // where they are allocated and read.
    if (outputs.event_aov) check_storage_binding(4 * g.film_bytes, range, "backward optical event images");
    if (outputs.scattering_order)
        check_storage_binding(static_cast<std::uint64_t>(plan.order_planes) * g.film_bytes, range,
                              "backward optical scattering-order images");
    // The wavefront queue: one 32-byte entry per pixel, sample and band group of a chunk.
    g.queue_bytes = 32 * std::uint64_t{g.P} * g.W * g.R * g.G;
    if (plan.wavefront) check_storage_binding(g.queue_bytes, range, "backward optical wavefront queue");
    // The result is not kept. The call refuses the largest chunk the run could submit while no
    // buffer has grown, and the smaller chunks sent later then fit as well.
    image_groups(g.W, g.R, ctx.limits.max_compute_work_group_count, "backward optical chunk");
    if (g.G > ctx.limits.max_compute_work_group_count[2]) {
        throw std::length_error("Vulkan: backward optical chunk needs " + std::to_string(g.G) +
                                " band groups, more than the device's maxComputeWorkGroupCount in z (" +
                                std::to_string(ctx.limits.max_compute_work_group_count[2]) + ")");
    }
    return g;
}

// The buffers the loop and the readback use after the uploads.
struct BackwardBuffers {
    // The pointers do not own: the buffers belong to the slots. They hold until a slot is grown or
    // reset again, which does not happen before the run has been read back.
    Buffer* film = nullptr;
    Buffer* readback = nullptr;
    Buffer* params = nullptr;
    Buffer* chunk_work = nullptr;  // its first word counts the chunk's path segments
};

// Steps 6 and 7: every slot grown and filled, the outputs not asked for
// released, the film cleared.
BackwardBuffers upload_backward_buffers(VulkanContext& ctx, OpticalBufferSet::Slots& s, const scene::SceneContent& c,
                                        const PrimitiveProcessState& state, const BackwardTables& t,
                                        const BackwardPlan& plan, const BackwardGeometry& g,
                                        const OpticalOutputSelection& outputs) {
    // Grows and fills everything before descriptors are made. The order matters, because growing a
    // slot can put another buffer in it and a handle taken earlier would be stale.
    const StateFieldRegistry& registry = get_process_state_field_registry(*state.fields().set);
    upload_slot(ctx, s[kPositions], t.mesh.positions, "backward optical vertex positions");
    upload_slot(ctx, s[kNormals], t.mesh.normals, "backward optical vertex normals");
    upload_slot(ctx, s[kTriangles], t.mesh.triangles, "backward optical triangles");
    upload_slot(ctx, s[kMeshes], t.mesh.mesh_records, "backward optical mesh records");
    upload_slot(ctx, s[kInstances], t.instances, "backward optical instance records");
    upload_slot(ctx, s[kMaterials], t.materials, "backward optical material records");
    upload_slot(ctx, s[kSpectral], t.shading.spectral, "backward optical spectral table");
    upload_slot(ctx, s[kTexcoords], t.mesh.texcoords, "backward optical texture coordinates");
    upload_slot(ctx, s[kPropertyFields], t.shading.property_fields, "backward optical Property fields");
    upload_slot(ctx, s[kSurfaceClosures], t.shading.surface_closures, "backward optical surface closures");
    upload_slot(ctx, s[kThermalClosures], t.shading.thermal_closures, "backward optical thermal closures");
    upload_slot(ctx, s[kTextureRecords], t.shading.textures, "backward optical texture records");
    upload_slot(ctx, s[kTextureValues], t.shading.texture_values, "backward optical texture values");
    upload_slot(ctx, s[kTextureWavelengths], c.textures.wavelengths, "backward optical texture wavelengths");
    upload_slot(ctx, s[kStateFieldResources], t.shading.state_field_resources, "backward optical StateField resources");
    upload_slot(ctx, s[kStateFieldValues], registry.host_values, "backward optical StateField values");
    upload_slot(ctx, s[kShadingTables], t.shading.words, "backward optical shading tables");
    upload_slot(ctx, s[kPrimitiveSif], state.primitive_sif_spectra(), "backward optical primitive fluorescence spectra");
    upload_slot(ctx, s[kPrimitiveOffsets], t.primitive_offsets, "backward optical primitive offsets");
    upload_slot(ctx, s[kPrimitiveThermal], t.primitive_thermal, "backward optical primitive temperatures");
    upload_slot(ctx, s[kMedia], t.media.media, "backward optical media");
    // Per-instance thermal state and fluorescence of leaf regions, or one zero.
    upload_slot(ctx, s[kInstanceSunlit], state.instance_temperature_sunlit(), "backward optical instance temperatures");
    upload_slot(ctx, s[kInstanceShaded], state.instance_temperature_shaded(), "backward optical instance temperatures");
    upload_slot(ctx, s[kInstanceFraction], state.instance_sunlit_fraction(), "backward optical instance sunlit fractions");
    upload_slot(ctx, s[kInstanceEmissivity], state.instance_emissivity(), "backward optical instance emissivities");
    upload_slot(ctx, s[kInstanceSif], state.instance_sif_spectra(), "backward optical instance fluorescence");
    upload_slot(ctx, s[kMaterialMedium], t.media.material_medium, "backward optical material media");
    const std::vector<std::uint32_t> zero(1, 0u);
    // Cleared for each run, so that a flag raised by an earlier run is not read as an error of
    // this one.
    upload_slot(ctx, s[kErrorWord], zero, "backward optical error word");
    BackwardBuffers b;
    b.chunk_work = &upload_slot(ctx, s[kChunkWork], zero, "backward optical chunk work");
    // Grown but not filled here: run_backward_passes writes the block before each chunk.
    b.params = &grow_workflow_buffer(ctx, kStorage, s[kParams], sizeof(OpticalParameterBlock));
    // The trace stage writes every queue entry the resolve stage reads.
    if (plan.wavefront) {
        grow_workflow_buffer(ctx, kStorage, s[kWavefrontQueue], g.queue_bytes);
    } else {
        // A reset slot gives its memory back and is null, which backward_bindings takes as a sign
        // to bind the film in its place. The outputs below follow the same rule.
        s[kWavefrontQueue].reset();
    }
    // Both images start from zero. The second one is what the readback turns into the standard
    // error.
    if (outputs.standard_error) {
        zeroed_slot(ctx, s[kStandardErrorA], g.image_floats, "backward optical standard error");
        zeroed_slot(ctx, s[kStandardErrorB], g.image_floats, "backward optical standard error");
    } else {
        s[kStandardErrorA].reset();
        s[kStandardErrorB].reset();
    }
    if (outputs.event_aov) {
        zeroed_slot(ctx, s[kEvents], 4 * g.image_floats, "backward optical event images");
    } else {
        s[kEvents].reset();
    }
    if (outputs.scattering_order) {
        zeroed_slot(ctx, s[kOrders], static_cast<std::uint64_t>(plan.order_planes) * g.image_floats,
                    "backward optical scattering-order images");
    } else {
        s[kOrders].reset();
    }
    // The film is device memory and cannot be filled through an upload, so it is cleared by a
    // command below. A zero word is also the float 0.0.
    b.film = &grow_device_buffer(ctx, s[kFilm], g.film_bytes, kFilmUsage);
    b.readback = &grow_readback_buffer(ctx, s[kFilmReadback], g.film_bytes);
    Buffer& film = *b.film;
    const std::uint64_t film_bytes = g.film_bytes;
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdFillBuffer(cmd, film.handle(), 0, film_bytes, 0u);
        // Stands between the clear and the dispatches that add to the film, so that they do not
        // meet values from before it.
        barrier_b4(cmd);
    });
    return b;
}

// Step 10's buffers, bindings 1 to 45: every binding gets a buffer; those
// this run does not read get the film. The resident Turbid fields the run
// sees, when there are any, take bindings 24 to 29.
std::vector<VkDescriptorBufferInfo> backward_bindings(const OpticalBufferSet::Slots& s, const Buffer& film,
                                                      const ResidentFieldEntry* observation) {
    std::array<const Buffer*, OpticalPipelineFamily::kBindings> bound{};
    // Each binding of the layout needs a valid buffer, whether this run's shader reads it or not.
    // The film always exists, so it fills in for reset slots and for bindings the table does not
    // name, such as 41 to 43.
    bound.fill(&film);
    const std::pair<std::uint32_t, std::size_t> table[] = {
        {1, kPositions},   {2, kNormals},         {3, kTriangles},         {4, kMeshes},
        {5, kInstances},   {6, kMaterials},       {7, kSpectral},          {8, kFilm},
        {9, kParams},      {10, kPrimitiveOffsets}, {11, kPrimitiveThermal}, {15, kStandardErrorA},
        {12, kPrimitiveSif}, {13, kMedia}, {14, kMaterialMedium}, {19, kInstanceSunlit}, {20, kInstanceShaded},
        {21, kInstanceFraction}, {22, kInstanceEmissivity}, {23, kInstanceSif}, {16, kStandardErrorB}, {17, kEvents},
        {18, kOrders},
        {30, kPropertyFields}, {31, kSurfaceClosures}, {32, kThermalClosures}, {33, kTexcoords},
        {34, kTextureRecords}, {35, kTextureValues}, {36, kTextureWavelengths}, {37, kStateFieldResources},
        {38, kStateFieldValues}, {39, kShadingTables}, {40, kChunkWork}, {44, kWavefrontQueue}, {45, kErrorWord}};
    for (const auto& [binding, slot] : table) {
        // A null slot keeps the film it was given above.
        if (s[slot]) bound[binding] = s[slot].get();
    }
    if (observation != nullptr) {
        // The order of this list is the order of bindings 24 to 29: cells first, the instance map
        // last. The shader knows the fields by position, so entries must not be moved.
        const VulkanTurbidDevice::Buffer* fields[] = {&observation->cells, &observation->bounds,
                                                      &observation->bins, &observation->front_source,
                                                      &observation->back_source, &observation->instance_map};
        for (std::uint32_t k = 0; k < 6; ++k) bound[24 + k] = fields[k]->get();
    }
    std::vector<VkDescriptorBufferInfo> infos;
    // Starts at 1 because binding 0 is the scene's acceleration structure, which the descriptor
    // set takes separately. Entry k of the result is binding k + 1.
    for (std::uint32_t i = 1; i < OpticalPipelineFamily::kBindings; ++i) {
        infos.push_back({bound[i]->handle(), 0, VK_WHOLE_SIZE});
    }
    return infos;
}

// The parameter block; the pass and chunk fields (12, 208, 216, 220) change in the loop.
OpticalParameterBlock backward_parameter_block(const scene::SceneContent& c, const float (&bounds)[6],
                                               const BackwardPlan& plan, const BackwardTables& t,
                                               const BackwardGeometry& g, std::int32_t spp, std::int32_t max_depth,
                                               const OpticalOutputSelection& outputs) {
    const scene::SensorBlock& sensor = c.sensor;
    const std::int32_t bands = c.num_bands;
    // Starts as all zeros, so words that get no value below, such as the padding after a
    // three-component vector, have a fixed content.
    OpticalParameterBlock p{};
    // A sun direction of zero length stays zero and is not divided by its length.
    const physics::Vec3 sun =
        physics::unit_or_zero({c.emitter.direction[0], c.emitter.direction[1], c.emitter.direction[2]});
    put_int(p, 0, static_cast<std::int32_t>(g.W));
    put_int(p, 4, static_cast<std::int32_t>(g.H));
    put_int(p, 8, bands);
    put_float(p, 16, sensor.ortho_width);
    put_float(p, 20, sensor.ortho_height);
    put_float(p, 24, sensor.fov);
    put_int(p, 32, sensor.type);
    put_int(p, 36, c.sensor_tail.projection_type);
    put_int(p, 40, c.terrain_following ? 1 : 0);
    put_int(p, 44, c.sky.directional_sky_offset);
    // The matrix fills bytes 48 to 111, which ends where the sun direction begins.
    for (int i = 0; i < 16; ++i) put_float(p, 48 + 4 * i, sensor.camera_to_world[i]);
    put_float(p, 112, sun.x);
    put_float(p, 116, sun.y);
    put_float(p, 120, sun.z);
    // The parametric sky's own sun, as a unit vector (zero when unset).
    const physics::Vec3 sky_sun =
        physics::unit_or_zero({c.sky.sun_direction[0], c.sky.sun_direction[1], c.sky.sun_direction[2]});
    put_float(p, 128, sky_sun.x);
    put_float(p, 132, sky_sun.y);
    put_float(p, 136, sky_sun.z);
    put_float(p, 144, c.repetition.scene_x_size);
    put_float(p, 148, c.repetition.scene_y_size);
    put_float(p, 152, bounds[5]);
    // Stored as a float, unlike the other counts in the block. The shader has to read this word as
    // one.
    put_float(p, 156, static_cast<float>(c.repetition.num_repetitions));
    put_int(p, 160, c.radiance_mode);
    put_int(p, 164, static_cast<std::int32_t>(c.spectral_params.size()));
    put_int(p, 168, t.temperatures_given ? 1 : 0);
    put_int(p, 172, -1);
    put_int(p, 176, plan.sif_faces_bound ? 1 : 0);
    put_int(p, 180, t.total_primitives);
    put_int(p, 184, bands);
    // One word of flags: 1 for instance temperatures, 2 for instance fluorescence, 16 for
    // primitive emissivities. Emissivities with fluorescence give 18. render_backward adds 4 when
    // resident Turbid fields are bound.
    put_int(p, 188, (t.emissivities_given ? 16 : 0) | (t.instance_thermal ? 1 : 0) | (t.instance_sif ? 2 : 0));
    put_int(p, 192, c.emitter.spectral_offset);
    put_int(p, 196, c.sky.sky_offset);
    put_int(p, 200, max_depth);
    put_int(p, 204, c.sky.hw_sky_offset);
    put_int(p, 212, spp);
    put_int(p, 224, 5);
    put_int(p, 228, static_cast<std::int32_t>(c.media.media.size()));
    put_int(p, 232, static_cast<std::int32_t>(c.media.material_medium_ids.size()));
    // Bits for the outputs asked for: standard error 1, events 2, scattering orders 4. Standard
    // error with orders gives 5. A bit must be set only when its buffer was allocated, for
    // otherwise the binding shows the film.
    put_int(p, 240, (outputs.standard_error ? 1 : 0) | (outputs.event_aov ? 2 : 0) | (outputs.scattering_order ? 4 : 0));
    put_int(p, 244, plan.max_order);
    // The number of planes handed to the caller. The extra plane of a homogeneous medium is not
    // counted in it but announced by the next word: order 3 with such a medium writes 5 here and 1
    // there.
    put_int(p, 248, outputs.scattering_order ? plan.max_order + 2 : 0);
    put_int(p, 252, outputs.scattering_order && plan.homogeneous ? 1 : 0);
    return p;
}

// The pipelines one chunk runs: the variant, or the wavefront's two stages.
struct BackwardPipelines {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline variant = VK_NULL_HANDLE;
    VkPipeline trace = VK_NULL_HANDLE;
    VkPipeline resolve = VK_NULL_HANDLE;
};

// Copies whatever handles the family holds. Those of the path not taken may be null, and
// submit_backward_chunk uses the variant alone or the two stages alone.
BackwardPipelines backward_pipelines(const OpticalPipelineFamily& f, const BackwardPlan& plan) {
    BackwardPipelines b;
    b.layout = f.pipeline_layout;
    b.variant = f.variants[static_cast<std::size_t>(plan.variant)];
    b.trace = f.wavefront[static_cast<std::size_t>(plan.diffuse ? OpticalWavefrontPipeline::diffuse_trace
                                                                : OpticalWavefrontPipeline::trace)];
    b.resolve = f.wavefront[static_cast<std::size_t>(OpticalWavefrontPipeline::resolve)];
    return b;
}

// One chunk: `rows` rows of the pass whose fields the block holds.
void submit_backward_chunk(VulkanContext& ctx, const BackwardPipelines& pipes, VkDescriptorSet set,
                           const BackwardGeometry& g, bool wavefront, std::uint32_t rows, std::int32_t samples,
                           std::int32_t bands) {
    const auto& limits = ctx.limits.max_compute_work_group_count;
    if (wavefront) {
        // Both stages are 1-D; beyond the device's limit in x they are split over y.
        const std::uint64_t pixels = std::uint64_t{g.W} * rows;
        // The trace stage is counted in pixels x samples and the resolve stage in pixels x bands.
        // A chunk 100 pixels wide and 8 rows high with 16 samples and 5 bands has 12800 and 4000
        // items.
        const GroupCount trace = batch_groups(pixels * static_cast<std::uint64_t>(samples), limits,
                                              "backward optical wavefront trace");
        const GroupCount resolve = batch_groups(pixels * static_cast<std::uint64_t>(bands), limits,
                                                "backward optical wavefront resolve");
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            record_dispatch(cmd, pipes.trace, pipes.layout, set, trace);
            // The resolve stage reads queue entries the trace stage has just written, so it may
            // not start before those writes are done and visible.
            barrier_b5(cmd);
            // Only the pipeline changes. Both stages were made with the same layout, so the
            // descriptor set bound for the trace stays in force.
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipes.resolve);
            vkCmdDispatch(cmd, resolve[0], resolve[1], resolve[2]);
            barrier_b6(cmd);
        });
        return;
    }
    GroupCount groups = image_groups(g.W, rows, limits, "backward optical chunk");
    // Width and rows give the groups in x and y, and z runs over the band groups.
    // backward_geometry has already compared this count with the device's limit.
    groups[2] = g.G;
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        record_dispatch(cmd, pipes.variant, pipes.layout, set, groups);
        barrier_b6(cmd);
    });
}

// Rows of the next chunk: what the sizer asks for, whole 8-row tiles where it
// asks for at least one (the image variants run 8 x 8 tiles), within the rows
// left of the pass.
std::uint32_t backward_chunk_rows(const runtime::PieceSizer& sizer, std::uint32_t left) {
    std::uint64_t rows = sizer.size();
    // Clearing the low three bits rounds down to a multiple of 8: 21 rows become 16, while 5 rows
    // stay 5. The cut to the rows left comes last, so the final chunk of a pass may end inside a
    // tile.
    if (rows >= 8) rows &= ~std::uint64_t{7};
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, left));
}

// Step 11: passes of at most 16 samples, each in chunks of whole rows sized
// by time (at most g.R rows, the wavefront queue's size), with progress after
// every pass. A pixel's samples stay in their pass whatever the chunk, so
// the split changes no bit. Returns the path segments traced.
std::uint64_t run_backward_passes(VulkanContext& ctx, const BackwardPipelines& pipes, VkDescriptorSet set,
                                  const BackwardGeometry& g, bool wavefront, OpticalParameterBlock& p,
                                  const BackwardBuffers& b, std::int32_t spp, std::int32_t bands,
                                  const DispatchLoop& loop) {
    const std::uint32_t zero = 0;
    std::uint64_t segments = 0;
    // The first chunk is one row: a row of a wide image over a dense scene
    // can take a tenth of a second on a loaded machine, and the sizer grows
    // from there within a few chunks.
    runtime::PieceSizer sizer = submission_sizer(1, 1, g.R);
    // The next start is the end of this pass. For 40 samples the passes begin at 0, 16 and 32 and
    // hold 16, 16 and 8 samples.
    for (std::int32_t pass = 0; pass < spp; pass = static_cast<std::int32_t>(batch_end(pass, 16, spp))) {
        const std::int32_t samples = std::min(16, spp - pass);
        put_int(p, 12, samples);
        // The index of the pass's first sample. Together with the count above it tells the shader
        // which of the run's samples these are, so it must not depend on the chunk.
        put_int(p, 208, pass);
        // The step is the row count of the chunk just done, set in the body. It has to be at least
        // one or the loop would not advance.
        for (std::uint32_t row = 0, rows = 0; row < g.H; row += rows) {
            rows = backward_chunk_rows(sizer, g.H - row);
            put_int(p, 216, static_cast<std::int32_t>(row));
            put_int(p, 220, static_cast<std::int32_t>(rows));
            // The same buffer is rewritten for each chunk. This relies on submit_immediate having
            // finished the former chunk, as does reading the count below.
            b.params->upload(p.data(), sizeof p, 0);
            submit_backward_chunk(ctx, pipes, set, g, wavefront, rows, samples, bands);
            // A chunk's count fits its 32-bit word; the run's total does not have to.
            std::uint32_t chunk_count = 0;
            b.chunk_work->download(&chunk_count, sizeof chunk_count, 0);
            segments += chunk_count;
            // Cleared after it has been read, so that the next chunk counts from zero. Without
            // this, chunks of 100 and 50 segments would add up to 100 + 150.
            b.chunk_work->upload(&zero, sizeof zero, 0);
            // Tells the sizer how many rows the elapsed time paid for. That must be the number
            // really submitted, which can be less than what it asked for.
            sizer.done(rows);
            loop.submitted();
        }
        loop.report(pass + samples, spp);
    }
    return segments;
}

// Step 12: the film copied out and the error word read; without errors the
// radiance and the outputs asked for.
void read_backward_result(VulkanContext& ctx, const OpticalBufferSet::Slots& s, const BackwardBuffers& b,
                          const BackwardGeometry& g, const BackwardPlan& plan, const OpticalOutputSelection& outputs,
                          std::int32_t spp, OpticalBackwardResult& result) {
    const Buffer& film = *b.film;
    const Buffer& readback = *b.readback;
    const std::uint64_t film_bytes = g.film_bytes;
    // The film is in device memory, so it passes through the readback buffer. The barriers around
    // the copy order it after the last dispatch's writes and before the host's read.
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        barrier_b3(cmd);
        VkBufferCopy copy{0, 0, film_bytes};
        vkCmdCopyBuffer(cmd, film.handle(), readback.handle(), 1, &copy);
        barrier_b2(cmd);
    });
    s[kErrorWord]->download(&result.native_error_flags, sizeof result.native_error_flags, 0);
    // On an error the result carries the flags and its images stay empty. A caller has to look at
    // the flags before it reads the radiance.
    if (result.native_error_flags != 0) return;
    result.radiance.resize(static_cast<std::size_t>(g.image_floats));
    readback.download(result.radiance.data(), film_bytes, 0);
    if (outputs.standard_error) {
        result.standard_error.resize(static_cast<std::size_t>(g.image_floats));
        // The sums of squares are read into the result vector and converted there, so no second
        // image is held.
        s[kStandardErrorB]->download(result.standard_error.data(), film_bytes, 0);
        compute_standard_error(result.standard_error, spp);
    }
    if (outputs.event_aov) {
        result.event_aov.resize(static_cast<std::size_t>(4 * g.image_floats));
        s[kEvents]->download(result.event_aov.data(), 4 * film_bytes, 0);
    }
    if (outputs.scattering_order) {
        // Copies the planes up to the highest order asked for, without the extra one a homogeneous
        // medium adds. With order 3 that is 5 planes of the 6 in the buffer.
        const std::uint64_t planes = static_cast<std::uint64_t>(plan.max_order) + 2;
        result.scattering_order_slots = static_cast<std::int32_t>(planes);
        result.scattering_order.resize(static_cast<std::size_t>(planes * g.image_floats));
        s[kOrders]->download(result.scattering_order.data(), planes * film_bytes, 0);
    }
}

}  // namespace

OpticalBackwardResult VulkanSceneManager::simulate_backward(std::int32_t spp, std::int32_t max_depth,
                                                             const OpticalOutputSelection& outputs,
                                                             const std::function<void(std::int64_t, std::int64_t, float)>& progress) {
    const RunGuard run(run_in_progress_);
    // The guard is taken here and not inside render_backward, because simulate_brf holds its own
    // for the whole call and renders many times under it.
    return render_backward(spp, max_depth, outputs, progress);
}

OpticalBackwardResult VulkanSceneManager::render_backward(std::int32_t spp, std::int32_t max_depth,
                                                           const OpticalOutputSelection& outputs,
                                                           const std::function<void(std::int64_t, std::int64_t, float)>& progress) {
    VulkanContext& ctx = *context_;
    const scene::SceneContent& c = content_;
    const std::int32_t bands = c.num_bands;
    // 1. Validation; nothing changes before it has passed.
    require_runnable();
    // First of the checks because the later ones build on it: a built scene, a positive band count
    // and a material table that is not empty.
    check_backward_request(c, built_, spp, max_depth);
    check_observation_source_bands(turbid_residency().fields, c.radiance_mode, bands, c.thermal_wavelengths);
    prepare_optical_tables();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(c);
    native_field_requirement(compiler, field_program_scene_facts(c));
    check_backward_spectra(c, state_);
    const bool any_homogeneous_boundary = check_backward_meshes(c);
    // 5. Decisions: scene content, profile and variant.
    const BackwardPlan plan = plan_backward(c, state_, compiler, outputs, any_homogeneous_boundary);
    // 2. Host packing, and the geometry of the passes and chunks.
    const BackwardTables tables =
        pack_backward_tables(c, state_, mesh_objects_, get_instance_primitive_offsets(), n_primitives());
    // The last step that can refuse the request for its size, placed before the uploads for that
    // reason.
    const BackwardGeometry g = backward_geometry(ctx, c.sensor, spp, bands, outputs, plan);

    OpticalBackwardResult result;
    result.width = static_cast<std::int32_t>(g.W);
    result.height = static_cast<std::int32_t>(g.H);
    result.num_bands = bands;
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::optical_backward,
                                       "vulkan.ray_query.optical_backward", true);

    // 6-7. Buffers and uploads.
    if (!optical_buffers_) optical_buffers_ = std::make_unique<OpticalBufferSet>();
    auto& s = optical_buffers_->slots;
    // From here on the slots change. The views in buffers and the handles in the descriptor set
    // below both depend on no slot being grown again during this run.
    const BackwardBuffers buffers = upload_backward_buffers(ctx, s, c, state_, tables, plan, g, outputs);

    // 8-9. Pipelines and the Field-program gate.
    const CompileWaitReport compile_report(progress, spp);
    result.execution.pipeline_create_jit_seconds = timed_seconds([&] {
        // The variant is made even when the wavefront path will run. Its creation brings the
        // layouts the wavefront stages need, and the run's identity is taken from its pipeline.
        if (optical_pipelines_.variants[static_cast<std::size_t>(plan.variant)] == VK_NULL_HANDLE)
            ensure_optical_pipeline(plan.variant, plan.turbid);
        if (plan.wavefront) ensure_optical_wavefront_pipelines(plan.diffuse);
    });
    if (plan.wavefront) result.execution.executor = "vulkan.wavefront.optical_backward";
    // The variant's pipeline is made: the run is what its bytes are.
    const std::string identity =
        run_source_identity(ctx.device, optical_pipelines_.variants[static_cast<std::size_t>(plan.variant)],
                            shader_path(optical_identity_file(plan.variant, plan.request)));
    apply_field_program_selection(
        result.execution, gate_field_program(compiler, plan.turbid ? "turbid" : "mesh", plan.profile, bands, identity));

    // The resident Turbid fields of the run's source kind, as emitting
    // canopies (thermal and fluorescence modes); their buffers are shared
    // for the call, so a commit from a progress call cannot free them.
    const std::optional<ResidentFieldEntry> observation =
        collect_turbid_observation_fields(turbid_residency(), c.radiance_mode, bands, num_instances());

    // 10-11. Descriptors, then the passes.
    const PerCallDescriptorSet descriptors(
        ctx.device, optical_pipelines_.set_layout, OpticalPipelineFamily::kBindings, "optical", tlas_->handle,
        backward_bindings(s, *buffers.film, observation ? &*observation : nullptr));
    OpticalParameterBlock p = backward_parameter_block(c, scene_bounds_, plan, tables, g, spp, max_depth, outputs);
    // Set here because the parameter block is built without knowledge of the resident fields. The
    // index 188 / 4 is word 47, the flag word, and the other bits are kept.
    if (observation) p[188 / 4] |= 4;
    const DispatchLoop loop(progress);
    // The segment total is kept on the manager and not in the result, so the next run replaces it.
    last_backward_segments_ = run_backward_passes(ctx, backward_pipelines(optical_pipelines_, plan), descriptors.set(),
                                                  g, plan.wavefront, p, buffers, spp, bands, loop);
    result.execution.dispatch_seconds = loop.seconds();

    // 12. Readback.
    read_backward_result(ctx, s, buffers, g, plan, outputs, spp, result);
    return result;
}

namespace {

// Puts the scene's sensor back when the BRF call leaves, however it leaves.
class SensorRestore {
public:
    // Copies the sensor and its tail at once, so the object has to be made before the first change
    // to either. It keeps a reference to the content, which must outlive it.
    explicit SensorRestore(scene::SceneContent& content)
        : content_(content), block_(content.sensor), tail_(content.sensor_tail) {}
    // Runs on a normal return, on the early return after a device error and when an exception
    // passes through.
    ~SensorRestore() {
        content_.sensor = block_;
        content_.sensor_tail = tail_;
    }
    // A copy would restore the sensor a second time, at the end of its own life.
    SensorRestore(const SensorRestore&) = delete;
    SensorRestore& operator=(const SensorRestore&) = delete;
    const scene::SensorBlock& block() const { return block_; }

private:
    scene::SceneContent& content_;
    scene::SensorBlock block_;
    scene::SensorTail tail_;
};

}  // namespace

// Views the whole scene once per direction with a 32 x 32 orthographic sensor and reduces each
// image to one reflectance factor per band. It borrows the scene's own sensor for this, so
// render_backward needs no second way to receive a view.
VulkanBrfResult VulkanSceneManager::simulate_brf(const std::vector<std::array<float, 3>>& directions,
                                                 std::int64_t photons, std::int32_t max_depth,
                                                 const std::function<void(std::int64_t, std::int64_t, float)>& progress) {
    const RunGuard run(run_in_progress_);
    scene::SceneContent& c = content_;
    require_runnable();
    if (!built_) throw std::runtime_error("Vulkan: build the scene before simulating BRF");
    if (directions.empty()) throw std::invalid_argument("Vulkan BRF requires at least one observation direction");
    if (photons < 1) throw std::invalid_argument("Vulkan BRF photon count must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan BRF maximum path depth must be positive");
    const PhotonGridExtent extent = optical_scene_extent(c);
    const float ex = extent.width, ey = extent.height;
    check_brf_footprint(ex, ey, "Vulkan ");

    // Has to stand before the loop, which overwrites the sensor. Through block() the loop still
    // reads the user's settings.
    SensorRestore saved(c);
    const std::int64_t n = static_cast<std::int64_t>(directions.size());
    const std::int32_t spp = brf_passes_per_direction(photons, n, "Vulkan ");
    // The first direction makes the pipeline: reported as the run's start.
    const CompileWaitReport compile_report(
        progress, count_product(n, std::int64_t{spp} * kBrfPixelsPerPass, "BRF directions x photons per direction"));
    const float zm = c.measurement_plane_height;
    // The height of the viewpoint above the measurement plane: at least 1, at least the scene's
    // height plus 1, and at least the distance of the user's sensor from the plane. A scene from 0
    // to 20 with the sensor at 50 and the plane at 0 gives 50.
    const float standoff = std::max({1.0f, scene_bounds_[5] - scene_bounds_[2] + 1.0f,
                                     std::fabs(saved.block().camera_to_world[11] - zm)});
    const std::int32_t bands = c.num_bands;
    VulkanBrfResult result;
    result.bands = bands;
    // The max keeps a negative band count from becoming a huge size. Such a count is refused by
    // the checks of the first render.
    result.brf.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(std::max(bands, 0)), 0.0f);
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::optical_brf,
                                       "vulkan.ray_query.optical_brf", true);
    const DispatchLoop loop(progress);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::array<float, 3>& v = directions[static_cast<std::size_t>(i)];
        const float length_sq = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        // Written as a negated comparison so that a direction holding NaN is refused too. Each
        // direction is tested when its turn comes, so a bad one late in the list stops the call
        // after the earlier ones have been rendered.
        if (!(length_sq > 0.0f)) throw std::invalid_argument("Vulkan BRF observation directions must be nonzero");
        const float len = std::sqrt(length_sq);
        const float d[3] = {v[0] / len, v[1] / len, v[2] / len};
        // Bounds the division by d[2] below: the viewpoint is less than 1000 times the standoff
        // away.
        if (!(d[2] > 0.001f)) throw std::invalid_argument("Vulkan BRF observation directions must point upward");
        scene::SensorBlock view = saved.block();
        view.type = scene::kSensorOrthographic;
        view.width = 32;
        view.height = 32;
        view.ortho_width = ex;
        view.ortho_height = ey;
        // The distance along the direction that brings the viewpoint to the wanted height. For d =
        // (0.6, 0, 0.8) and a standoff of 8 the reach is 10, which moves it 6 sideways and 8 up.
        const float reach = standoff / d[2];
        // Stored row by row, with d as the third column and the position as the fourth. The first
        // two axes stay horizontal whatever the direction, so the image covers the same ground
        // rectangle, ex by ey, centred on the scene.
        const float xform[16] = {1, 0, d[0], reach * d[0] + ex / 2, 0, 1, d[1], reach * d[1] + ey / 2,
                                 0, 0, d[2], reach * d[2] + zm,    0, 0, 0,    1};
        std::memcpy(view.camera_to_world, xform, sizeof xform);
        c.sensor = view;
        // Called with no progress function, because its pass counts would restart for each
        // direction. This loop reports the overall count instead.
        const OpticalBackwardResult image = render_backward(spp, max_depth, OpticalOutputSelection{}, {});
        // The directions differ in the sensor alone, so the Field-program record of the first
        // render stands for the whole call.
        if (i == 0) {
            result.execution.field_program_profile = image.execution.field_program_profile;
            result.execution.field_program_key = image.execution.field_program_key;
            result.execution.field_program_requirements = image.execution.field_program_requirements;
            result.execution.field_program_source_sha256 = image.execution.field_program_source_sha256;
        }
        // A direction whose transport aborted has no reflectance factor: the
        // call reports it instead of a zero.
        if (image.native_error_flags != 0) {
            // The early return leaves the factors of this and the later directions at their
            // initial zeros, so the caller has to test the flags first.
            result.native_error_flags = image.native_error_flags;
            return result;
        }
        for (std::int32_t b = 0; b < bands; ++b) {
            double sum = 0.0;
            // 1024 is the 32 x 32 pixels set above and changes with them. A pixel's bands lie
            // together: with 3 bands, pixel 2 and band 1 is value 7. The sum is in double, so
            // small values are not lost in it.
            for (std::size_t p = 0; p < 1024; ++p) sum += image.radiance[p * static_cast<std::size_t>(bands) + b];
            const float mean = static_cast<float>(sum * (1.0 / 1024.0));
            // The mean is scaled by the footprint's area and by the cosine of the view angle,
            // which for a unit direction is d[2]. The factors lie direction by direction, with the
            // bands together.
            result.brf[static_cast<std::size_t>(i * bands + b)] = mean * (ey * ex) * d[2];
        }
        const std::int64_t per_direction = std::int64_t{spp} * kBrfPixelsPerPass;
        // Progress counts photons over all directions. The total is the same product
        // CompileWaitReport was given at the start, so both describe one scale.
        loop.report((i + 1) * per_direction, count_product(n, per_direction, "BRF directions x photons per direction"));
    }
    return result;
}

}  // namespace vorn::vulkan
