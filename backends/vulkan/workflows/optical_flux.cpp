/*
 * Traces photons forward from sun and sky in Vulkan compute shaders and returns per-band energy
 * tallies, either as irradiance maps over an nx by ny grid or as a layered radiation field. The
 * two simulate methods check their arguments, fill a FluxRunSpec and share run_forward_photons,
 * which gates the scene, packs host tables, binds buffers, dispatches the photons and decodes the
 * tallies. The shader adds into 64-bit fixed-point counters that start at zero, and binding
 * numbers must agree between the binding and the reading code. Pipelines and layouts persist in
 * flux_pipelines_ between runs, while buffers and the descriptor set last for one call.
 */
#include "backends/vulkan/workflows/optical_flux.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipeline_compiler.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/scene_tables.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/capabilities/scene_band_count.h"
#include "core/physics/bsdf.h"
#include "core/physics/vec3.h"
#include "core/processes/field_program.h"
#include "core/processes/state_field.h"
#include "core/transport/scene_shading_view.h"

namespace vorn::vulkan {

// ---- pipeline family -------------------------------------------------------------------

FluxVariant select_flux_variant(bool media, bool constant) {
    // Media wins over constant: a request with both set gets the media variant. gate_flux_run
    // clears constant when media are present, so both places agree.
    if (media) return FluxVariant::media;
    return constant ? FluxVariant::constant : FluxVariant::mesh;
}

// The mesh and media variants load the same file; the specialization constant set in
// ensure_flux_pipeline is what tells them apart.
const char* flux_variant_file(FluxVariant variant) {
    return variant == FluxVariant::constant ? "forward_flux_constant.spv" : "forward_flux.spv";
}

void FluxPipelineFamily::destroy(VkDevice device) noexcept {
    destroy_pipelines(device, variants.data(), variants.size());
    destroy_layouts(device, pipeline_layout, set_layout);
}

// Each value takes two consecutive words, first the fraction in units of 2^-32, then the whole
// part. The words 0x80000000 and 3 decode to 0.5 + 3 = 3.5. The input must hold 2 * n words.
std::vector<float> decode_fixed_point_accumulators(const std::uint32_t* words, std::size_t n) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The halves are joined in double and narrowed once; converting each half to float first
        // would round a large whole part before the fraction is added.
        values[i] = static_cast<float>(static_cast<double>(words[2 * i]) * 0x1p-32 + static_cast<double>(words[2 * i + 1]));
    }
    return values;
}

// Creates the shared layouts on first use and then the pipeline of the chosen variant. The slot is
// overwritten without destroying what it held, so the caller must first see that it is null, as
// run_forward_photons does.
void VulkanSceneManager::ensure_flux_pipeline(bool media, bool constant) {
    VkDevice device = context_->device;
    FluxPipelineFamily& f = flux_pipelines_;
    // The two handles are tested separately: if creating the pipeline layout throws, the next call
    // reuses the set layout already stored instead of making a second one.
    if (f.pipeline_layout == VK_NULL_HANDLE) {
        if (f.set_layout == VK_NULL_HANDLE) f.set_layout = create_scene_set_layout(device, FluxPipelineFamily::kBindings);
        f.pipeline_layout = create_pipeline_layout(device, f.set_layout, 0);
    }
    const FluxVariant variant = select_flux_variant(media, constant);
    // Specialization constant 0, passed as one 32-bit word: 1 with media, 0 for the mesh and
    // constant variants. The Vulkan structs below only point at these locals, which must stay
    // alive until the pipeline has been created.
    const std::uint32_t media_word = media ? 1u : 0u;
    const VkSpecializationMapEntry entry{0, 0, sizeof(std::uint32_t)};
    VkSpecializationInfo specialization{};
    specialization.mapEntryCount = 1;
    specialization.pMapEntries = &entry;
    specialization.dataSize = sizeof media_word;
    specialization.pData = &media_word;
    f.variants[static_cast<std::size_t>(variant)] =
        create_compute_pipeline(device, context_->pipeline_cache, shader_path(flux_variant_file(variant)),
                                f.pipeline_layout, "main", "flux", &specialization);
}

// ---- the runs --------------------------------------------------------------------------

namespace {

// Offsets are in bytes and must be multiples of 4, so offset 44 lands in array element 11. The
// copy keeps the float's bit pattern; an assignment would convert the value to an integer.
void put_float(FluxParameterBlock& p, int offset, float v) { std::memcpy(&p[static_cast<std::size_t>(offset / 4)], &v, 4); }
void put_int(FluxParameterBlock& p, int offset, std::int32_t v) { p[static_cast<std::size_t>(offset / 4)] = v; }

// The per-call buffers of a run: host-visible, coherent, exactly their bytes.
class CallBuffers {
public:
    explicit CallBuffers(VulkanContext& context) : context_(context) {}
    // The size follows from the element count, so an empty vector would ask for a zero-byte
    // buffer, which Vulkan does not allow. pack_flux_tables pads the tables that may be empty for
    // this reason.
    template <typename T>
    Buffer& table(const std::vector<T>& values, const char* what) {
        return make(values.data(), values.size() * sizeof(T), what);
    }
    // Rounds up to whole 32-bit words, so a request for 5 bytes makes a buffer of 8. Tallies and
    // the error word rely on starting at zero, because a new Vulkan allocation has undefined
    // contents.
    Buffer& zeros(std::uint64_t bytes, const char* what) {
        const std::vector<std::uint32_t> words(static_cast<std::size_t>((bytes + 3) / 4), 0u);
        return make(words.data(), words.size() * 4, what);
    }
    // The size is checked against the device's storage range before anything is allocated, with
    // the label passed along. The returned reference stays valid as long as this CallBuffers
    // object lives.
    Buffer& make(const void* data, std::uint64_t bytes, const char* what) {
        check_storage_binding(bytes, context_.limits.max_storage_buffer_range, what);
        // Host-visible memory serves both directions here: tables are uploaded into it and tallies
        // are read back from it, with no staging copy in this code.
        owned_.push_back(std::make_unique<Buffer>(context_, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                      VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
        if (data != nullptr && bytes > 0) owned_.back()->upload(data, bytes, 0);
        return *owned_.back();
    }

private:
    VulkanContext& context_;
    // Each Buffer sits behind its own pointer, so growing the vector does not move it. The
    // references handed out and the addresses kept in FluxBindings depend on that.
    std::vector<std::unique_ptr<Buffer>> owned_;
};

// The part of a buffer that one binding sees. It does not own the buffer, so the CallBuffers
// object must outlive it.
struct Bound {
    const Buffer* buffer = nullptr;
    VkDeviceSize offset = 0;
    // VK_WHOLE_SIZE reaches from the offset to the end of the buffer; the regions of the shared
    // radiation accumulator set an explicit range instead.
    VkDeviceSize range = VK_WHOLE_SIZE;
};
using FluxBindings = std::array<Bound, FluxPipelineFamily::kBindings>;

// Checks of the scene after the gate: the sources' spectra, the extent and
// the launch plane. Returns the extent.
PhotonGridExtent check_flux_scene(const scene::SceneContent& c, const char* prefix, bool radiation,
                                  std::int32_t bands, float top_z) {
    // Widened to 64 bits so that the sums of offsets and band counts below cannot overflow before
    // they are compared.
    const std::int64_t spectral_length = static_cast<std::int64_t>(c.spectral_params.size());
    if (!radiation) {
        // The map run needs a sun: a negative offset, which elsewhere means the source is absent,
        // is an error here. With offset 10 and 4 bands the table must hold at least 14 values.
        const std::int64_t sun = c.emitter.spectral_offset;
        if (sun < 0 || sun + bands > spectral_length) throw std::out_of_range("Vulkan flux sun spectrum is invalid");
    }
    const PhotonGridExtent extent = optical_scene_extent(c);
    if (radiation) {
        // Written as a negated comparison so that a NaN extent is rejected along with zero and
        // negative ones.
        if (!(extent.width > 0.0f) || !(extent.height > 0.0f))
            throw std::runtime_error("Vulkan radiation-field scene extent is unknown");
    } else {
        check_flux_extent(extent);
    }
    check_photon_launch_plane(c, top_z);
    // The host's incident formula reads the sun's and the plain sky's spectra:
    // both must lie in the table.
    const auto fits = [&](std::int64_t offset, std::int64_t per_band) {
        // A table starting at offset 100 with 512 values per band and 3 bands ends at 100 + 1536 =
        // 1636, so the spectral table needs at least that many values.
        return offset >= 0 && offset + per_band * bands <= spectral_length;
    };
    // An absent source has a negative offset and is passed over. For the map run the sun has
    // already been checked above, so this test matters for the radiation field.
    if (c.emitter.spectral_offset >= 0 && !fits(c.emitter.spectral_offset, 1))
        throw std::out_of_range(std::string(prefix) + " sun spectrum is invalid");
    if (c.sky.sky_offset >= 0 && !fits(c.sky.sky_offset, 1))
        throw std::out_of_range(std::string(prefix) + " sky spectrum is invalid");
    // Photons from the tabulated sky read its 512 directions of every band.
    if (c.sky.directional_sky_offset >= 0 && !fits(c.sky.directional_sky_offset, 512))
        throw std::out_of_range(std::string(prefix) + " directional sky table is outside the spectral parameter buffer");
    return extent;
}

// The host tables every photon run binds.
struct FluxTables {
    MeshTables mesh;
    std::vector<InstanceDeviceRecord> instances;
    // The first primitive of each instance, without the closing total, which is kept apart in
    // primitives.
    std::vector<std::int32_t> primitive_offsets;
    std::int32_t primitives = 0;
    std::vector<MaterialDeviceRecord> materials;
    SurfaceShadingTables shading;
    std::vector<float> texture_wavelengths;
    std::vector<float> state_values;
    std::vector<float> sif;
};

// Gathers everything the photon shaders read from the scene into host vectors. A Surface that
// cannot be shaded throws here, before the run has created its call buffers. offsets_with_total
// must hold at least the total.
FluxTables pack_flux_tables(const scene::SceneContent& c, const PrimitiveProcessState& state,
                            const std::vector<MeshDeviceObjects>& mesh_objects,
                            const std::vector<std::int32_t>& offsets_with_total, std::int32_t n_primitives,
                            const char* surface_message) {
    FluxTables t;
    t.mesh = pack_mesh_tables(c.geometry, mesh_objects);
    pad_missing_normals(c.geometry, t.mesh);
    t.instances = pack_instance_records(c.geometry.instances);
    // The last entry is the total, not an instance: offsets 0, 12, 20 give 20 primitives and the
    // per-instance offsets 0, 12.
    t.primitives = offsets_with_total.back();
    t.primitive_offsets.assign(offsets_with_total.begin(), offsets_with_total.end() - 1);
    // The compile wrote each material's spectrum count; 0 is a Surface the
    // run cannot shade. Homogeneous media are bounded by surfaces of their own.
    for (std::size_t k = 0; k < c.materials.materials.size(); ++k) {
        const scene::SceneMaterial& m = c.materials.materials[k];
        if (homogeneous_medium_boundary(c, static_cast<std::int32_t>(k))) continue;
        if (!scene::builtin_surface_material(m) || m.surface_model == 0) throw std::runtime_error(surface_message);
    }
    t.materials = pack_material_records(c.materials.materials);
    t.shading = pack_surface_shading_tables(c, state, c.num_bands, n_primitives);
    // The call's buffers are never empty.
    one_record_if_empty(t.shading.texture_values);
    // This is a copy, so the padding on the next line leaves the scene's own wavelength list
    // unchanged.
    t.texture_wavelengths = c.textures.wavelengths;
    one_record_if_empty(t.texture_wavelengths);
    // Also copied, because padding an empty list in place would alter the registry that the
    // process state shares.
    t.state_values = get_process_state_field_registry(*state.fields().set).host_values;
    one_record_if_empty(t.state_values);
    t.sif = state.primitive_sif_spectra();
    one_record_if_empty(t.sif);
    return t;
}

// Binds the scene tables, which are the same for the map run and the radiation field. The numbers
// left out here are filled by run_forward_photons, bind_flux_tallies and bind_flux_media; binding
// 0 is the acceleration structure.
void bind_flux_tables(CallBuffers& buffers, const FluxTables& t, FluxBindings& bound) {
    const auto bind = [&](std::uint32_t binding, const Buffer& b) { bound[binding] = {&b, 0, VK_WHOLE_SIZE}; };
    bind(1, buffers.table(t.mesh.normals, "flux normals"));
    bind(2, buffers.table(t.mesh.triangles, "flux triangles"));
    bind(3, buffers.table(t.mesh.mesh_records, "flux mesh records"));
    bind(4, buffers.table(t.instances, "flux instance records"));
    bind(5, buffers.table(t.materials, "flux material records"));
    bind(6, buffers.table(t.shading.spectral, "flux spectral table"));
    bind(16, buffers.table(t.primitive_offsets, "flux primitive offsets"));
    bind(17, buffers.table(t.mesh.positions, "flux vertices"));
    bind(24, buffers.table(t.shading.property_fields, "flux Property fields"));
    bind(25, buffers.table(t.shading.surface_closures, "flux surface closures"));
    bind(26, buffers.table(t.mesh.texcoords, "flux texture coordinates"));
    bind(27, buffers.table(t.shading.textures, "flux texture records"));
    bind(28, buffers.table(t.shading.texture_values, "flux texture values"));
    bind(29, buffers.table(t.texture_wavelengths, "flux texture wavelengths"));
    bind(30, buffers.table(t.shading.thermal_closures, "flux thermal closures"));
    bind(31, buffers.table(t.shading.state_field_resources, "flux StateField resources"));
    bind(32, buffers.table(t.state_values, "flux StateField values"));
    bind(33, buffers.table(t.shading.words, "flux shading tables"));
    bind(34, buffers.table(t.sif, "flux primitive fluorescence spectra"));
}

// Sizes of the tallies.
struct FluxTallySizes {
    std::int32_t layers = 1;
    // Held in 64 bits so that the products built from it are formed without 32-bit overflow.
    std::uint64_t bands = 0;
    std::uint64_t cells = 0;  // layers x ny x nx x bands
    std::uint64_t map = 0;    // ny x nx x bands
    // The number of optical media plus the primitive total. It can be 0, in which case
    // entity_values still reserves one row so that its buffer is not empty.
    std::uint64_t entities = 0;
    std::uint64_t entity_values = 0;  // at least one row
};

// The media records and the material-to-medium map (their placeholders
// without media).
void bind_flux_media(CallBuffers& buffers, const scene::SceneContent& c, FluxBindings& bound) {
    const MediaTables media_tables = pack_media_tables(c);
    bound[18] = {&buffers.table(media_tables.media, "flux optical media"), 0, VK_WHOLE_SIZE};
    bound[19] = {&buffers.table(media_tables.material_medium, "flux material-to-medium map"), 0, VK_WHOLE_SIZE};
}

// The tallies: separate buffers for the maps, one buffer in aligned regions
// for the radiation field; then the layer heights or bounds and the media.
void bind_flux_tallies(VulkanContext& ctx, CallBuffers& buffers, const scene::SceneContent& c,
                       const float (&bounds)[6], bool radiation, const std::vector<float>& layer_heights,
                       const FluxTallySizes& n, FluxBindings& bound) {
    const auto bind = [&](std::uint32_t binding, const Buffer& b) { bound[binding] = {&b, 0, VK_WHOLE_SIZE}; };
    // One tally: values counts 64-bit counters, so its size in bytes is 8 * values.
    struct Tally {
        std::uint32_t binding;
        std::uint64_t values;
    };
    // In order: grid, entities, terrain, escaped, incident, direct grid and diffuse grid.
    // read_flux_tallies reads them back under the same numbers and sizes, so a change here needs
    // the same change there.
    const Tally tallies[] = {{12, n.cells}, {13, n.entity_values}, {14, n.bands}, {20, n.bands},
                             {21, n.bands}, {22, n.cells},         {23, n.cells}};
    if (radiation) {
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
        // Vulkan requires the offset of a storage buffer descriptor to be a multiple of this
        // limit. The floor of 4 keeps the regions on word boundaries.
        const VkDeviceSize a = std::max<VkDeviceSize>(props.limits.minStorageBufferOffsetAlignment, 4);
        std::array<VkDeviceSize, FluxPipelineFamily::kBindings> region{};
        VkDeviceSize end = 0;
        for (const Tally& t : tallies) {
            // Rounds the end of the previous region up to the alignment: with an end of 1000 and
            // an alignment of 256, (1000 + 255) / 256 * 256 = 1024.
            region[t.binding] = (end + a - 1) / a * a;
            end = region[t.binding] + 8 * t.values;
            check_storage_binding(8 * t.values, ctx.limits.max_storage_buffer_range, "radiation-field tallies");
        }
        // Allocated only after the loop has placed every region, since end is then the full size.
        // zeros checks this total against the storage range too, so the regions together must fit
        // and not just each one.
        const Buffer* accumulator = &buffers.zeros(end, "radiation-field tallies");
        // The explicit range confines each binding to its own region, although all of them share
        // one buffer.
        for (const Tally& t : tallies) bound[t.binding] = {accumulator, region[t.binding], 8 * t.values};
        bind(15, buffers.table(layer_heights, "radiation-field layer heights"));
        // The radiation field makes no maps, but the shared set layout still has their bindings
        // and each needs a buffer in the descriptor set. One word serves all four, and
        // read_flux_tallies skips them for this run.
        const Buffer& dummy = buffers.zeros(4, "radiation-field placeholder");
        for (std::uint32_t b : {7u, 8u, 9u, 10u}) bind(b, dummy);
        // Without media the walk reads neither table: the placeholder stands for both.
        if (c.media.media.empty()) {
            for (std::uint32_t b : {18u, 19u}) bind(b, dummy);
        } else {
            bind_flux_media(buffers, c, bound);
        }
        return;
    }
    // The direct and diffuse maps at 9 and 10 are allocated even without decompose, because their
    // bindings must be filled; they are only read back when it is set.
    for (std::uint32_t b : {7u, 8u, 9u, 10u}) bind(b, buffers.zeros(8 * n.map, "flux map tallies"));
    for (const Tally& t : tallies) bind(t.binding, buffers.zeros(8 * t.values, "flux tallies"));
    // The map run has a single layer that encloses the scene with a margin of one unit at each
    // end: heights from 0 to 25 give the bounds -1 and 26.
    const std::vector<float> layer_bounds = {bounds[2] - 1.0f, bounds[5] + 1.0f};
    bind(15, buffers.table(layer_bounds, "flux layer bounds"));
    bind_flux_media(buffers, c, bound);
}

// The parameter block; words 0 and 16 change per batch, word 124 (the first
// band a dispatch carries) per block of bands.
FluxParameterBlock flux_parameter_block(const scene::SceneContent& c, const float (&bounds)[6],
                                        const FluxRunSpec& spec, const PhotonGridExtent& extent,
                                        std::int32_t layers, std::int32_t primitives, bool shader_budget) {
    // Offsets are bytes, so the offset 124 that run_flux_batches rewrites is array element 31.
    // Each three-component vector starts on a 16-byte boundary (48, 64, 160, 176), which leaves a
    // spare word after it.
    const float ex = extent.width, ey = extent.height;
    // Starts with every word at zero, so the offsets not written below, such as 0, 16, 60 and 124,
    // hold 0 until a batch sets them.
    FluxParameterBlock p{};
    put_int(p, 4, spec.bands);
    put_int(p, 8, spec.nx);
    put_int(p, 12, spec.ny);
    put_int(p, 20, spec.max_depth);
    put_int(p, 24, spec.rr_depth);
    // A negative bounce limit is sent as 0.
    put_int(p, 28, std::max(spec.max_bounces, 0));
    put_float(p, 32, ex);
    put_float(p, 36, ey);
    put_float(p, 40, c.measurement_plane_height);
    // The horizontal area each photon stands for: an extent of 20 by 10 with 1,000,000 photons
    // gives 200 / 1,000,000 = 0.0002.
    put_float(p, 44, ex * ey / static_cast<float>(spec.photons));
    for (int k = 0; k < 3; ++k) {
        put_float(p, 48 + 4 * k, c.emitter.direction[k]);
        put_float(p, 64 + 4 * k, c.sky.sun_direction[static_cast<std::size_t>(k)]);
    }
    put_float(p, 80, ex);
    put_float(p, 84, ey);
    put_float(p, 88, bounds[5]);
    put_float(p, 92, static_cast<float>(c.repetition.num_repetitions));
    put_int(p, 96, c.emitter.spectral_offset);
    put_int(p, 100, c.sky.sky_offset);
    put_int(p, 104, c.sky.hw_sky_offset);
    put_int(p, 108, spec.decompose ? 1 : 0);
    put_float(p, 112, spec.prob_sun);
    put_float(p, 116, static_cast<float>(c.spectral_params.size()));
    // Tells the shader whether its own incident and escaped tallies are the final ones. When it is
    // 0, host_incident_and_escaped replaces both after the run.
    put_float(p, 120, shader_budget ? 1.0f : 0.0f);
    put_int(p, 128, spec.radiation ? 1 : 0);
    put_int(p, 132, layers);
    put_int(p, 136, spec.terrain_instance_id);
    // The map run always sends 1; the radiation field follows per_leaf.
    put_int(p, 140, spec.radiation ? (spec.per_leaf ? 1 : 0) : 1);
    put_int(p, 144, primitives);
    // Shifted by one so that an offset of -1, meaning no table, becomes 0, while a table at offset
    // 0 becomes 1.
    put_int(p, 148, c.sky.directional_sky_offset + 1);
    put_int(p, 152, static_cast<std::int32_t>(c.media.media.size()));
    put_int(p, 156, static_cast<std::int32_t>(c.media.material_medium_ids.size()));
    for (int k = 0; k < 3; ++k) {
        put_float(p, 160 + 4 * k, bounds[k]);
        put_float(p, 176 + 4 * k, bounds[3 + k]);
    }
    return p;
}

// Batches of kFluxBatchPhotons photons (the last one shorter), with progress
// after every batch, each in pieces sized by time (the pieces' submissions
// together). Each piece is traced once per block of kFluxMaxBands bands (the
// same photons, seeded by their index), one row of work groups per band of
// the block. Photons are tallied in fixed point, so the pieces change no bit.
void run_flux_batches(VulkanContext& ctx, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                      Buffer& params_buffer, FluxParameterBlock& p, std::int64_t photons, std::int32_t bands,
                      const DispatchLoop& loop) {
    runtime::PieceSizer sizer = submission_sizer(4096, 64, static_cast<std::uint64_t>(kFluxBatchPhotons));
    // The loop has no step of its own: done advances by the size of each finished piece, which can
    // differ from one piece to the next.
    for (std::int64_t done = 0; done < photons;) {
        // The next batch boundary above done. With a batch size of 1000 and done at 2300 it is (2
        // + 1) * 1000 = 3000, so a piece never crosses a boundary and progress is reported exactly
        // there.
        const std::int64_t batch_end = std::min(photons, (done / kFluxBatchPhotons + 1) * kFluxBatchPhotons);
        const std::int64_t count = std::min(batch_end - done, static_cast<std::int64_t>(sizer.size()));
        // Photon numbers go up to 2^32 - 1, so they are stored as unsigned bit patterns in signed
        // words: a start of 3,000,000,000 is held as -1,294,967,296.
        put_int(p, 0, static_cast<std::int32_t>(static_cast<std::uint32_t>(count)));
        put_int(p, 16, static_cast<std::int32_t>(static_cast<std::uint32_t>(done)));
        // The piece's count and start stay the same for each block; only the first band changes.
        // With a cap of 8 and 20 bands the blocks would carry 8, 8 and 4 bands.
        for (std::int32_t first = 0; first < bands; first += kFluxMaxBands) {
            put_int(p, 124, first);
            // Every dispatch reads the same parameter buffer, so the upload must come before the
            // submission, and the previous submission must have finished before the words are
            // overwritten.
            params_buffer.upload(p.data(), sizeof p, 0);
            // One work group covers 64 photons, rounded up: 100 photons give (100 + 63) >> 6 = 2
            // groups. The exact count is in the parameter block at offset 0.
            const GroupCount groups = {(static_cast<std::uint32_t>(count) + 63u) >> 6,
                                       static_cast<std::uint32_t>(std::min(kFluxMaxBands, bands - first)), 1};
            ctx.submit_immediate([&](VkCommandBuffer cmd) {
                record_dispatch(cmd, pipeline, layout, set, groups);
                barrier_b6(cmd);
            });
            loop.submitted();
        }
        done += count;
        // Called once per piece, after all its band blocks, so a piece is measured with the cost
        // of every band and not of one dispatch.
        sizer.done(static_cast<std::uint64_t>(count));
        // Pieces that end inside a batch report nothing. The last batch ends at photons, so the
        // final report is always the full count.
        if (done == batch_end) loop.report(done, photons);
    }
}

// The tallies decoded; `bound` says where each lies.
FluxRunTallies read_flux_tallies(const FluxBindings& bound, bool radiation, bool decompose,
                                                     const FluxTallySizes& n) {
    FluxRunTallies out;
    const auto read = [&](std::uint32_t binding, std::uint64_t values) {
        // Passing the offset lets the same reader serve separate buffers, where it is 0, and the
        // regions of the shared accumulator.
        return download_fixed_point_accumulators(*bound[binding].buffer, values, bound[binding].offset);
    };
    // For a radiation field the map vectors stay empty; without decompose the direct and diffuse
    // maps do too. The direct and diffuse grids are read in either case.
    if (!radiation) {
        out.downwelling = read(7, n.map);
        out.upwelling = read(8, n.map);
        if (decompose) {
            out.downwelling_direct = read(9, n.map);
            out.downwelling_diffuse = read(10, n.map);
        }
    }
    out.grid = read(12, n.cells);
    out.entities = read(13, n.entity_values);
    // Cuts off the placeholder row: with no entities the vector becomes empty, otherwise its size
    // does not change.
    out.entities.resize(static_cast<std::size_t>(n.entities * n.bands));
    out.terrain = read(14, n.bands);
    out.escaped = read(20, n.bands);
    out.incident = read(21, n.bands);
    out.grid_direct = read(22, n.cells);
    out.grid_diffuse = read(23, n.cells);
    out.entity_count = n.entities;
    return out;
}

// Incident from the sources in closed form; escaped is what nothing absorbed.
// Incident counts the sources the photons sample, as the photons' own
// incident does: the sun unless prob_sun is 0, the sky unless it is 1.
void host_incident_and_escaped(const scene::SceneContent& c, const PhotonGridExtent& extent, float prob_sun,
                               bool count_terrain, const FluxTallySizes& n, FluxRunTallies& out) {
    const float ex = extent.width, ey = extent.height;
    // A zero direction stays zero, so sun.z is then 0 and the sun adds nothing to the incident
    // energy.
    const physics::Vec3 sun =
        physics::unit_or_zero({c.emitter.direction[0], c.emitter.direction[1], c.emitter.direction[2]});
    const bool sun_sampled = c.emitter.spectral_offset >= 0 && prob_sun > 0.0f;
    const bool sky_sampled = c.sky.sky_offset >= 0 && prob_sun < 1.0f;
    for (std::int32_t b = 0; b < static_cast<std::int32_t>(n.bands); ++b) {
        const float s = sun_sampled ? c.spectral_params[static_cast<std::size_t>(c.emitter.spectral_offset + b)] : 0.0f;
        const float sky = sky_sampled ? c.spectral_params[static_cast<std::size_t>(c.sky.sky_offset + b)] : 0.0f;
        // The sun counts by the cosine to the horizontal plane; a uniform sky radiance integrates
        // to pi times its value. With sun.z = -0.5, s = 2, sky = 0.1 and an area of 100 this is (1
        // + 0.314) * 100, about 131.4.
        const float incident = (std::fabs(sun.z) * s + (sky_sampled ? physics::kPi * sky : 0.0f)) * ex * ey;
        // Summed in double, since adding many small cells to a large float total would drop them.
        // The terrain tally joins the sum only when a terrain instance is given.
        double sum = count_terrain ? static_cast<double>(out.terrain[static_cast<std::size_t>(b)]) : 0.0;
        // Bands are the innermost index, so one band is read with a stride of n.bands: with 3
        // bands, band 1 takes cells 1, 4, 7 and so on.
        for (std::uint64_t k = static_cast<std::uint64_t>(b); k < n.cells; k += n.bands) sum += out.grid[static_cast<std::size_t>(k)];
        out.incident[static_cast<std::size_t>(b)] = incident;
        // Clamped at zero because the absorbed sum is a random estimate and can exceed the
        // closed-form incident value.
        out.escaped[static_cast<std::size_t>(b)] = std::max(0.0f, incident - static_cast<float>(sum));
    }
}

}  // namespace

// Chooses the variant from the scene and checks it against the compiler's Field-program
// requirements. It creates no pipeline, so a scene that fails the gate costs no shader compile.
FluxGate VulkanSceneManager::gate_flux_run() {
    const scene::SceneContent& c = content_;
    prepare_optical_tables();
    const FieldProgramRequirements& compiler = require_compiler_field_requirements(c);
    native_field_requirement(compiler, field_program_scene_facts(c));
    FluxGate gate;
    gate.media = !c.media.media.empty();
    // The constant variant needs both a scene without media and profile code 0; anything else
    // without media runs as mesh.
    gate.constant = !gate.media && compiler.profile == 0;
    gate.variant = select_flux_variant(gate.media, gate.constant);
    // On the first run of a variant its pipeline slot is still null at this point.
    // run_forward_photons settles the identity again once the pipeline exists.
    const std::string identity =
        run_source_identity(context_->device, flux_pipelines_.variants[static_cast<std::size_t>(gate.variant)],
                            shader_path(flux_variant_file(gate.variant)));
    gate.selection = gate_field_program(compiler, gate.media ? "turbid" : "mesh", gate.constant ? 0 : 2, 128, identity);
    return gate;
}

// What both runs share: the checks after the grid, the Field-program gate,
// the tables, the buffers, the batches and the decoded tallies.
FluxRunTallies VulkanSceneManager::run_forward_photons(const FluxRunSpec& spec) {
    VulkanContext& ctx = *context_;
    const scene::SceneContent& c = content_;
    const std::int32_t bands = spec.bands;
    // The gate comes first because it prepares the optical tables that the checks and the packing
    // below read from the scene.
    FluxGate gate = gate_flux_run();
    if (gate.media) transport::check_homogeneous_media_blocks(c);
    const PhotonGridExtent extent = check_flux_scene(c, spec.prefix, spec.radiation, bands, scene_bounds_[5]);
    const FluxTables tables = pack_flux_tables(c, state_, mesh_objects_, get_instance_primitive_offsets(),
                                               n_primitives(), spec.surface_message);

    FluxTallySizes n;
    // Layers lie between heights: the three heights 0, 5, 10 make two layers.
    n.layers = spec.radiation ? static_cast<std::int32_t>(spec.layer_heights.size()) - 1 : 1;
    n.bands = static_cast<std::uint64_t>(bands);
    n.map = static_cast<std::uint64_t>(spec.nx) * static_cast<std::uint64_t>(spec.ny) * n.bands;
    // A grid of 20 by 10 with 5 bands has 1000 map values; two layers make that 2000 cells, or
    // 16,000 bytes per grid tally.
    n.cells = n.map * static_cast<std::uint64_t>(n.layers);
    n.entities = static_cast<std::uint64_t>(c.media.media.size()) + static_cast<std::uint64_t>(tables.primitives);
    n.entity_values = std::max<std::uint64_t>(n.entities, 1) * n.bands;
    // The shader owns incident and escaped when a sky has no closed form here.
    const bool shader_budget = gate.media || c.sky.hw_sky_offset >= 0 || c.sky.directional_sky_offset >= 0;

    // Must outlive the dispatches and the readback, since bound holds plain pointers into it.
    CallBuffers buffers(ctx);
    FluxBindings bound{};
    bind_flux_tables(buffers, tables, bound);
    Buffer& params_buffer = buffers.zeros(sizeof(FluxParameterBlock), "flux parameter block");
    bound[11] = {&params_buffer, 0, VK_WHOLE_SIZE};
    // Starts at zero and is read after the last batch; any other value then means that the
    // transport failed.
    const Buffer& error_word = buffers.zeros(4, "flux transport error word");
    bound[35] = {&error_word, 0, VK_WHOLE_SIZE};
    bind_flux_tallies(ctx, buffers, c, scene_bounds_, spec.radiation, spec.layer_heights, n, bound);

    const CompileWaitReport compile_report(spec.progress, spec.photons);
    // The measured time is close to zero when the variant's pipeline is already there from an
    // earlier run.
    const double pipeline_seconds = timed_seconds([&] {
        if (flux_pipelines_.variants[static_cast<std::size_t>(gate.variant)] == VK_NULL_HANDLE)
            ensure_flux_pipeline(gate.media, gate.constant);
    });
    settle_pipeline_identity(gate.selection, ctx.device, flux_pipelines_.variants[static_cast<std::size_t>(gate.variant)]);
    std::vector<VkDescriptorBufferInfo> infos;
    // Starts at 1 because binding 0 is the acceleration structure, passed separately as the tlas_
    // handle. Every binding from 1 up must have a buffer by now, as each pointer is dereferenced;
    // infos[i - 1] belongs to binding i.
    for (std::uint32_t i = 1; i < FluxPipelineFamily::kBindings; ++i) {
        infos.push_back({bound[i].buffer->handle(), bound[i].offset, bound[i].range});
    }
    // Made after ensure_flux_pipeline, which creates the set layout on the first run.
    const PerCallDescriptorSet descriptors(ctx.device, flux_pipelines_.set_layout, FluxPipelineFamily::kBindings,
                                           spec.radiation ? "radiation" : "flux", tlas_->handle, infos);
    FluxParameterBlock p =
        flux_parameter_block(c, scene_bounds_, spec, extent, n.layers, tables.primitives, shader_budget);
    const DispatchLoop loop(spec.progress);
    run_flux_batches(ctx, flux_pipelines_.variants[static_cast<std::size_t>(gate.variant)],
                     flux_pipelines_.pipeline_layout, descriptors.set(), params_buffer, p, spec.photons, bands, loop);
    const double dispatch_seconds = loop.seconds();
    std::uint32_t failure = 0;
    // Checked before the tallies are decoded, so a failed transport throws and returns no partial
    // result.
    error_word.download(&failure, sizeof failure, 0);
    if (failure != 0) throw std::runtime_error(photon_media_failure_message(spec.run_word, failure));

    FluxRunTallies out = read_flux_tallies(bound, spec.radiation, spec.decompose, n);
    // This must follow the readback: it sums the decoded grid and terrain and overwrites the
    // shader's incident and escaped values.
    if (!shader_budget) {
        host_incident_and_escaped(c, extent, spec.prob_sun, spec.terrain_instance_id >= 0, n, out);
    }
    out.execution = ExecutionRecord(BackendIdentity::vulkan,
                                    spec.radiation ? WorkflowIdentity::optical_forward : WorkflowIdentity::optical_flux,
                                    spec.radiation ? "vulkan.ray_query.optical_forward" : "vulkan.ray_query.optical_flux",
                                    true);
    apply_field_program_selection(out.execution, gate.selection);
    // Pipeline and dispatch times are recorded for the map run only.
    if (!spec.radiation) {
        out.execution.pipeline_create_jit_seconds = pipeline_seconds;
        out.execution.dispatch_seconds = dispatch_seconds;
    }
    return out;
}

// Checks the arguments, runs the photons with one layer and moves the tallies into the result. The
// arguments are checked before run_forward_photons, so a bad call does no device work there.
OpticalFluxResult VulkanSceneManager::simulate_flux(std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                                                    std::int32_t num_bands, float prob_sun, std::int32_t max_bounces,
                                                    std::int32_t max_depth, std::int32_t rr_depth, bool decompose,
                                                    std::int32_t terrain_instance_id,
                                                    const PhotonRunProgress& progress) {
    // Held until the method returns, so that it spans both the checks and the whole run.
    const RunGuard run(run_in_progress_);
    const scene::SceneContent& c = content_;
    require_runnable();
    if (!built_) throw std::runtime_error("Vulkan: build the scene before simulating flux");
    if (nx < 1 || ny < 1) throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
    if (num_photons < 1) throw std::invalid_argument("Vulkan flux photon count must be positive");
    // The photon index is a 32-bit unsigned word in the parameter block, which sets this limit.
    if (num_photons > 4294967295LL)
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    // The run traces the scene's bands and returns the first num_bands.
    if (num_bands < 1) throw std::invalid_argument("Vulkan flux band count must match the built scene");
    check_scene_band_count("num_bands", num_bands, c.num_bands);
    const std::int32_t traced = c.num_bands;
    constexpr std::int32_t kIndexLimit = 2147483647;
    // Dividing the limit avoids the overflow being tested for: with nx = ny = 50,000, 2147483647 /
    // 50,000 = 42,949 is less than nx, so it throws. nx * ny is only formed once the first test
    // has shown that it fits.
    if (nx > kIndexLimit / ny || nx * ny > kIndexLimit / traced)
        throw std::overflow_error("irradiance-map grid element count exceeds signed device index range");
    if (max_depth < 1 || rr_depth < 0) throw std::invalid_argument("Vulkan flux path depths are invalid");
    check_prob_sun(prob_sun);
    // A negative id passes and means that there is no terrain instance; the terrain tally is then
    // left out of the host's energy budget.
    if (terrain_instance_id >= static_cast<std::int32_t>(geometry_.instances.size()))
        throw std::out_of_range("Vulkan terrain instance id is invalid");
    if (c.materials.materials.empty() || c.spectral_params.empty())
        throw std::runtime_error("Vulkan flux requires optical scene data");

    FluxRunSpec spec;
    spec.prefix = "Vulkan flux";
    spec.surface_message = "Vulkan flux requires a registered surface model";
    spec.nx = nx;
    spec.ny = ny;
    spec.photons = num_photons;
    spec.bands = traced;
    spec.prob_sun = prob_sun;
    spec.max_bounces = max_bounces;
    spec.max_depth = max_depth;
    spec.rr_depth = rr_depth;
    spec.terrain_instance_id = terrain_instance_id;
    spec.decompose = decompose;
    spec.progress = progress;
    FluxRunTallies t = run_forward_photons(spec);

    OpticalFluxResult r;
    r.downwelling = std::move(t.downwelling);
    r.upwelling = std::move(t.upwelling);
    r.downwelling_direct = std::move(t.downwelling_direct);
    r.downwelling_diffuse = std::move(t.downwelling_diffuse);
    r.nx = nx;
    r.ny = ny;
    r.bands = traced;
    r.execution = std::move(t.execution);
    r.grid = std::move(t.grid);
    // Without media or primitives there are no entity rows, and leaf keeps its default value.
    if (t.entity_count > 0) r.leaf = std::move(t.entities);
    r.terrain = std::move(t.terrain);
    r.escaped = std::move(t.escaped);
    r.incident = std::move(t.incident);
    r.grid_direct = std::move(t.grid_direct);
    r.grid_diffuse = std::move(t.grid_diffuse);
    // Comes last: the arrays and r.bands still describe all traced bands up to here, and this
    // reduces the result to the num_bands asked for.
    keep_leading_bands(r, num_bands);
    return r;
}

// Works as simulate_flux does, but books into the caller's layers and returns no maps. Leaf and
// terrain tallies are handed over only when asked for.
OpticalForwardResult VulkanSceneManager::simulate_forward_radiation(
    std::int32_t nx, std::int32_t ny, const std::vector<float>& layer_heights, std::int64_t num_photons,
    std::int32_t num_bands, bool per_leaf, float prob_sun, std::int32_t max_depth, std::int32_t rr_depth,
    std::int32_t terrain_instance_id, bool decompose, const PhotonRunProgress& progress) {
    const RunGuard run(run_in_progress_);
    const scene::SceneContent& c = content_;
    require_runnable();
    if (!built_) throw std::runtime_error("Vulkan: build the scene before simulating a radiation field");
    if (nx < 1 || ny < 1 || layer_heights.size() < 2) throw std::invalid_argument("Vulkan radiation-field grid is invalid");
    // The heights 0, 5, 5 fail at the third entry, since each must lie strictly above the one
    // before it. The first entry only has to be finite.
    for (std::size_t i = 0; i < layer_heights.size(); ++i) {
        // NaN compares as neither; an infinite boundary has no layer height to book.
        const bool increasing = i == 0 || layer_heights[i - 1] < layer_heights[i];
        if (!(increasing && std::isfinite(layer_heights[i])))
            throw std::invalid_argument("Vulkan radiation-field layer heights must be strictly increasing");
    }
    if (num_photons < 1 || num_photons > 4294967295LL)
        throw std::invalid_argument("Vulkan radiation-field photon count must be in [1, 2^32-1]");
    // The run traces the scene's bands and returns the first num_bands.
    if (num_bands < 1) throw std::invalid_argument("Vulkan radiation-field band count must match the built scene");
    check_scene_band_count("num_bands", num_bands, c.num_bands);
    const std::int32_t traced = c.num_bands;
    if (max_depth < 1 || rr_depth < 0) throw std::invalid_argument("Vulkan radiation-field path depths are invalid");
    check_prob_sun(prob_sun);
    if (terrain_instance_id >= static_cast<std::int32_t>(geometry_.instances.size()))
        throw std::out_of_range("Vulkan terrain instance id is invalid");
    // The shader indexes grid cells with signed 32-bit integers.
    const std::uint64_t cells = static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(ny) *
                                (layer_heights.size() - 1) * static_cast<std::uint64_t>(traced);
    // 1000 by 1000 cells in 20 layers with 100 bands make 2,000,000,000 values and pass; 22 layers
    // make 2,200,000,000 and throw.
    if (cells > 2147483647ull)
        throw std::overflow_error("radiation-field grid element count exceeds signed device index range");

    FluxRunSpec spec;
    // Selects the shared accumulator, the caller's layer heights and the radiation identity in
    // run_forward_photons.
    spec.radiation = true;
    spec.prefix = "Vulkan radiation-field";
    spec.run_word = "forward";
    spec.surface_message = "Vulkan radiation field requires a registered surface model";
    spec.nx = nx;
    spec.ny = ny;
    spec.layer_heights = layer_heights;
    spec.photons = num_photons;
    spec.bands = traced;
    spec.per_leaf = per_leaf;
    spec.prob_sun = prob_sun;
    spec.max_depth = max_depth;
    spec.rr_depth = rr_depth;
    spec.terrain_instance_id = terrain_instance_id;
    spec.decompose = decompose;
    spec.progress = progress;
    FluxRunTallies t = run_forward_photons(spec);

    OpticalForwardResult r;
    r.grid = std::move(t.grid);
    // The entity tallies are read back in any case; they reach the result only with per_leaf set
    // and at least one entity.
    if (per_leaf && t.entity_count > 0) r.leaf = std::move(t.entities);
    // Unlike the map run, the terrain tally is returned only when a terrain instance was named.
    if (terrain_instance_id >= 0) r.terrain = std::move(t.terrain);
    r.escaped = std::move(t.escaped);
    r.incident = std::move(t.incident);
    r.grid_direct = std::move(t.grid_direct);
    r.grid_diffuse = std::move(t.grid_diffuse);
    r.nx = nx;
    r.ny = ny;
    r.layers = static_cast<std::int32_t>(layer_heights.size()) - 1;
    r.bands = traced;
    r.execution = std::move(t.execution);
    keep_leading_bands(r, num_bands);
    return r;
}

}  // namespace vorn::vulkan
