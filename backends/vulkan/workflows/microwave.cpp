#include "backends/vulkan/workflows/microwave.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <stdexcept>

#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "backends/vulkan/workflows/scene_packing.h"
#include "core/capabilities/microwave_hulls.h"
#include "core/capabilities/microwave_inputs.h"
#include "core/capabilities/run_counts.h"

namespace vorn::vulkan {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Refuses an array that does not hold `values` values, naming it, the count
// it must hold (and what that count is made of) and the count it holds.
void require_size(const char* fault, const char* name, std::size_t held, std::int64_t values,
                  const std::string& rule) {
    if (static_cast<std::int64_t>(held) == values) return;
    refuse(std::string(fault) + ": " + name + " holds " + std::to_string(held) + (held == 1 ? " value" : " values") +
           ", expected " + std::to_string(values) + " (" + rule + ")");
}

void check_sizes(const MicrowaveRequest& r) {
    if (r.max_depth < 1 || r.response_table_size < 2 || r.soil_count < 0 || r.vegetation_count < 0 ||
        r.trunk_count < 0) {
        refuse("Vulkan microwave wavefront received invalid dimensions");
    }
    if (r.origins.size() % 4 != 0 || r.directions.size() != r.origins.size())
        refuse("Vulkan microwave origins and directions must have shape (N, 4)");
}

void check_tables(const MicrowaveRequest& r) {
    const std::int64_t s = r.soil_count, v = r.vegetation_count, t = r.trunk_count, n = r.response_table_size;
    // The values of a response table over every soil or trunk, counted
    // in 64 bits: a count no table could hold is refused, never wrapped.
    const auto values = [n](std::int64_t count, std::int64_t per_row, const char* what) {
        return count_product(count_product(count, n, what), per_row, what);
    };
    const char* const kSoil4 = "soil_count x response_table_size x 4 values";
    const char* const kSoil2 = "soil_count x response_table_size x 2 values";
    const std::int64_t soil4 = values(s, 4, kSoil4);
    const std::int64_t soil2 = values(s, 2, kSoil2);
    const char* const soil = "Vulkan microwave soil response tables have invalid sizes";
    require_size(soil, "passive_soil_table", r.passive_soil_table.size(), soil4, kSoil4);
    require_size(soil, "active_soil_table", r.active_soil_table.size(), soil4, kSoil4);
    require_size(soil, "smooth_soil_table", r.smooth_soil_table.size(), soil2, kSoil2);
    const char* const kTrunk4 = "trunk_count x response_table_size x 4 values";
    const char* const others = "Vulkan microwave vegetation/trunk data has invalid sizes";
    require_size(others, "vegetation_parameters", r.vegetation_parameters.size(), 8 * v, "8 values per vegetation_count");
    require_size(others, "trunk_parameters", r.trunk_parameters.size(), 8 * t, "8 values per trunk_count");
    require_size(others, "trunk_response_table", r.trunk_response_table.size(), values(t, 4, kTrunk4), kTrunk4);
    require_size(others, "trunk_dihedral_scattering", r.trunk_dihedral_scattering.size(), kTrunkDihedralValues * t,
                 std::to_string(kTrunkDihedralValues) + " values per trunk_count");
    require_size(others, "dihedral_ground_table", r.dihedral_ground_table.size(), soil2, kSoil2);
    require_size(others, "lut_info", r.lut_info.size(), kMicrowaveLookupWords * (v + t),
                 std::to_string(kMicrowaveLookupWords) + " words per vegetation_count + trunk_count");
}

// Every index the tables are read through must lie inside the table it
// indexes, checked before any buffer grows.
void check_indices(const MicrowaveRequest& r, const std::vector<scene::WorldPrimitive>& primitives) {
    for (const scene::WorldPrimitive& p : primitives) {
        if (p.material_id < 0 || static_cast<std::size_t>(p.material_id) >= r.material_map.size())
            refuse("Vulkan microwave material map does not cover scene materials");
    }
    const std::int64_t media = std::int64_t{r.soil_count} + r.vegetation_count + r.trunk_count;
    for (const std::int32_t m : r.material_map) {
        if (m < -1 || m >= media)
            refuse("Vulkan microwave material map entries must be -1 or below soil_count + vegetation_count + "
                   "trunk_count");
    }
    const std::uint64_t sizes[3] = {r.mueller_lut.size(), r.cosine_cdf.size(), r.azimuth_cdf.size()};
    for (std::size_t k = 0; k + kMicrowaveLookupWords <= r.lut_info.size(); k += kMicrowaveLookupWords) {
        const std::uint32_t* w = &r.lut_info[k];
        for (int table = 0; table < 3; ++table) {
            const std::uint64_t offset = w[2 * table], count = w[2 * table + 1];
            if (offset + count > sizes[table])
                refuse("Vulkan microwave look-up entries lie outside the Mueller and CDF tables");
        }
        if (w[7] != 0) refuse("Vulkan microwave look-up word 7 must be 0");
        // Word 6: the table's incidence rows n_cti; the CDFs' counts give
        // n_cts = cosine count / n_cti and n_dphi = azimuth count / cosine
        // count, and the Mueller table holds 16 values per azimuth cell.
        const std::uint64_t rows = w[6], cosines = w[3], azimuths = w[5];
        if (rows != 0 && (cosines == 0 || cosines % rows != 0 || azimuths == 0 || azimuths % cosines != 0 ||
                          w[1] != 16 * azimuths)) {
            refuse("Vulkan microwave look-up record: with n_cti (word 6) set, the cosine CDF must hold n_cti x "
                   "n_cts values, the azimuth CDF n_cti x n_cts x n_dphi and the Mueller table 16 per azimuth value");
        }
    }
}

// The physical values the run reads: the air's temperature and optical
// depth, and each vegetation and trunk medium's row (microwave_inputs.h).
void check_physical_inputs(const MicrowaveRequest& r) {
    check_microwave_input("air_temperature", r.air_temperature, MicrowaveBound::kTemperature);
    check_microwave_input("atmosphere_tau", r.atmosphere_tau, MicrowaveBound::kDepth);
    for (std::size_t v = 0; v < static_cast<std::size_t>(r.vegetation_count); ++v)
        check_microwave_vegetation_row(&r.vegetation_parameters[8 * v], "vegetation_parameters", 8 * v);
    for (std::size_t t = 0; t < static_cast<std::size_t>(r.trunk_count); ++t)
        check_microwave_trunk_row(&r.trunk_parameters[8 * t], "trunk_parameters", true, 8 * t);
}

// Which scene materials the map sends to a vegetation medium.
std::vector<bool> vegetation_materials(const MicrowaveRequest& r) {
    std::vector<bool> vegetation(r.material_map.size());
    for (std::size_t m = 0; m < vegetation.size(); ++m)
        vegetation[m] = r.material_map[m] >= r.soil_count && r.material_map[m] < r.soil_count + r.vegetation_count;
    return vegetation;
}

// The vegetation hulls the run can walk, and rays that start outside them
// (microwave_hulls.h). A ray the shader leaves dark (a direction that is
// zero or not finite, an origin not finite) is not looked at.
void check_hulls(const scene::SceneContent& content, const MicrowaveRequest& r) {
    const std::vector<bool> vegetation = vegetation_materials(r);
    check_microwave_hull_tiles(content, vegetation);
    const std::size_t n = r.origins.size() / 4;
    std::vector<bool> dark(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float* o = &r.origins[4 * k];
        const float* d = &r.directions[4 * k];
        bool finite = true;
        for (int a = 0; a < 3; ++a) finite = finite && std::isfinite(o[a]) && std::isfinite(d[a]);
        dark[k] = !finite || (d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f);
    }
    std::string hull;
    const std::int64_t k = first_point_in_microwave_hull(content, vegetation, r.origins.data(), n, 4, &dark, hull);
    if (k < 0) return;
    const float* o = &r.origins[4 * static_cast<std::size_t>(k)];
    throw std::invalid_argument("origins[" + std::to_string(k) + "] = (" + std::to_string(o[0]) + ", " +
                                std::to_string(o[1]) + ", " + std::to_string(o[2]) +
                                ") lies inside the vegetation hull of " + hull +
                                ": microwave rays start outside every hull (a path knows no medium at its start); "
                                "move the origin out of it");
}

// The most samples any passive ray averages (directions' w, at least 1,
// read as the shader reads it).
std::uint64_t most_samples(const MicrowaveRequest& r) {
    std::uint64_t most = 1;
    for (std::size_t k = 3; k < r.directions.size(); k += 4) {
        const float w = r.directions[k];
        if (w >= 2.0f) most = std::max<std::uint64_t>(most, static_cast<std::uint64_t>(std::min(w, 16777216.0f)));
    }
    return most;
}

// Slots of the buffer set, by content (the binding of each is in kBindingSlot).
enum Slot : std::size_t {
    kOrigins = 0,
    kDirections = 1,
    kPrimitives = 2,
    kInstanceOffsets = 3,
    kMaterialMap = 4,
    kPassiveSoil = 5,
    kActiveSoil = 6,
    kSmoothSoil = 7,
    kVegetation = 8,
    kTrunks = 9,
    kTrunkResponse = 10,
    kTrunkDihedral = 11,
    kDihedralGround = 12,
    kLookup = 13,
    kMueller = 14,
    kCosineCdf = 15,
    kAzimuthCdf = 16,
    kScratch = 17,
    kResults = 18,
};
// Bindings 1 to 19, the slot each shows.
constexpr std::size_t kBindingSlot[19] = {kOrigins,        kDirections, kPrimitives,   kInstanceOffsets, kMaterialMap,
                                          kPassiveSoil,    kActiveSoil, kSmoothSoil,   kVegetation,      kLookup,
                                          kMueller,        kCosineCdf,  kAzimuthCdf,   kTrunkResponse,   kTrunks,
                                          kTrunkDihedral,  kDihedralGround, kScratch,  kResults};
constexpr const char* kSlotNames[19] = {
    "microwave ray origins",        "microwave ray directions",  "microwave primitive records",
    "microwave instance offsets",   "microwave material map",    "microwave passive soil table",
    "microwave active soil table",  "microwave smooth soil table", "microwave vegetation records",
    "microwave trunk records",      "microwave trunk response table", "microwave trunk dihedral scattering",
    "microwave dihedral ground table", "microwave look-up records", "microwave Mueller table",
    "microwave cosine CDF",         "microwave azimuth CDF",     "microwave scratch",
    "microwave results"};

// The bytes of one slot's upload.
struct Upload {
    const void* data = nullptr;
    std::uint64_t bytes = 0;
};

// A table as it is uploaded: an empty float table becomes the single value
// 0.0, an empty index map the single value -1, an empty table of records of
// eight words one all-zero record.
constexpr float kZeroValue = 0.0f;
constexpr std::int32_t kNoMedium = -1;
constexpr std::uint32_t kZeroRecord[8] = {0, 0, 0, 0, 0, 0, 0, 0};

Upload table_upload(const std::vector<float>& values) {
    if (values.empty()) return {&kZeroValue, sizeof kZeroValue};
    return {values.data(), values.size() * sizeof(float)};
}

Upload map_upload(const std::vector<std::int32_t>& values) {
    if (values.empty()) return {&kNoMedium, sizeof kNoMedium};
    return {values.data(), values.size() * sizeof(std::int32_t)};
}

template <typename T>
Upload record_upload(const std::vector<T>& values) {
    static_assert(sizeof(T) == 4, "records of eight 32-bit words");
    if (values.empty()) return {kZeroRecord, sizeof kZeroRecord};
    return {values.data(), values.size() * sizeof(T)};
}

}  // namespace

void VulkanSceneManager::ensure_microwave_pipeline() {
    VulkanContext& ctx = *context_;
    static const char* const family = "microwave";
    // The scene's structure, then nineteen storage buffers.
    constexpr std::uint32_t kBindings = 20;
    ComputePipelineBundle& b = microwave_bundle_;
    if (b.set_layout == VK_NULL_HANDLE) b.set_layout = create_scene_set_layout(ctx.device, kBindings, family);
    if (b.pipeline_layout == VK_NULL_HANDLE)
        b.pipeline_layout = create_pipeline_layout(ctx.device, b.set_layout, sizeof(MicrowavePushConstants), family);
    if (b.pipeline == VK_NULL_HANDLE)
        b.pipeline = create_compute_pipeline(ctx.device, ctx.pipeline_cache, shader_path("active_microwave.spv"),
                                             b.pipeline_layout, "main", family);
}

void VulkanSceneManager::release_microwave_pipeline() noexcept {
    destroy_pipelines(context_->device, &microwave_bundle_.pipeline, 1);
    destroy_layouts(context_->device, microwave_bundle_.pipeline_layout, microwave_bundle_.set_layout);
}

std::vector<float> VulkanSceneManager::run_microwave_wavefront(const MicrowaveRequest& r) {
    const RunGuard run(run_in_progress_);
    require_runnable();
    if (!built_ || !tlas_) throw std::runtime_error("Vulkan: build the scene before microwave transport");
    check_sizes(r);
    const std::uint64_t n = r.origins.size() / 4;
    if (n == 0) return {};
    check_tables(r);
    const std::vector<scene::WorldPrimitive> world = build_world_primitive_table();
    check_indices(r, world);
    check_physical_inputs(r);
    check_hulls(content_, r);
    VulkanContext& ctx = *context_;

    // Primitive records in world order; the structures hold each mesh's
    // triangles in an order of their own, which the records' sixth word maps
    // back (structure position -> world primitive).
    const std::vector<std::int32_t> offsets = get_instance_primitive_offsets();
    const std::vector<std::int32_t> world_of =
        structure_world_primitives(geometry_, mesh_objects_, offsets, world.size(), "microwave");
    std::vector<MicrowavePrimitiveRecord> primitives(world.size());
    for (std::size_t p = 0; p < world.size(); ++p) {
        const scene::WorldPrimitive& w = world[p];
        MicrowavePrimitiveRecord& rec = primitives[p];
        rec.normal[0] = w.normal.x;
        rec.normal[1] = w.normal.y;
        rec.normal[2] = w.normal.z;
        rec.material = w.material_id;
        rec.held_world_primitive = world_of[p];
    }
    if (primitives.empty()) primitives.emplace_back();  // a scene without triangles binds one zero record
    // One per instance (the table's last entry is the total).
    const std::vector<std::int32_t> instance_offsets(offsets.begin(), offsets.end() - 1);

    // Submissions of at most kMicrowaveRaysPerSubmission rays, sized by time
    // so that a long batch can be stopped with Ctrl-C between them, and the
    // scratch buffer holds one submission's rays.
    const std::uint64_t chunk = std::min(n, kMicrowaveRaysPerSubmission);
    std::array<Upload, MicrowaveBufferSet::kSlots> uploads{};
    uploads[kOrigins] = table_upload(r.origins);
    uploads[kDirections] = table_upload(r.directions);
    uploads[kPrimitives] = {primitives.data(), primitives.size() * sizeof(MicrowavePrimitiveRecord)};
    uploads[kInstanceOffsets] = map_upload(instance_offsets);
    uploads[kMaterialMap] = map_upload(r.material_map);
    uploads[kPassiveSoil] = table_upload(r.passive_soil_table);
    uploads[kActiveSoil] = table_upload(r.active_soil_table);
    uploads[kSmoothSoil] = table_upload(r.smooth_soil_table);
    uploads[kVegetation] = record_upload(r.vegetation_parameters);
    uploads[kTrunks] = record_upload(r.trunk_parameters);
    uploads[kTrunkResponse] = table_upload(r.trunk_response_table);
    uploads[kTrunkDihedral] = table_upload(r.trunk_dihedral_scattering);
    uploads[kDihedralGround] = table_upload(r.dihedral_ground_table);
    uploads[kLookup] = record_upload(r.lut_info);
    uploads[kMueller] = table_upload(r.mueller_lut);
    uploads[kCosineCdf] = table_upload(r.cosine_cdf);
    uploads[kAzimuthCdf] = table_upload(r.azimuth_cdf);
    std::array<std::uint64_t, MicrowaveBufferSet::kSlots> sizes{};
    for (std::size_t s = 0; s < kScratch; ++s) sizes[s] = uploads[s].bytes;
    sizes[kScratch] = kMicrowaveStatusBytes + kMicrowaveScratchBytes * chunk;
    sizes[kResults] = 16 * n;
    // Every binding within what one descriptor can address, and the dispatch
    // within the device's work-group limits, before anything grows.
    for (std::size_t s = 0; s < MicrowaveBufferSet::kSlots; ++s)
        check_storage_binding(sizes[s], ctx.limits.max_storage_buffer_range, kSlotNames[s]);
    batch_groups(chunk, ctx.limits.max_compute_work_group_count, "microwave wavefront");

    if (!microwave_buffers_) microwave_buffers_ = std::make_unique<MicrowaveBufferSet>();
    auto& slots = microwave_buffers_->slots;
    for (std::size_t s = 0; s < MicrowaveBufferSet::kSlots; ++s)
        grow_host_buffer(ctx, slots[s], sizes[s]);
    for (std::size_t s = 0; s < kScratch; ++s) slots[s]->upload(uploads[s].data, uploads[s].bytes, 0);
    if (microwave_bundle_.pipeline == VK_NULL_HANDLE) ensure_microwave_pipeline();

    std::vector<VkDescriptorBufferInfo> infos;
    for (const std::size_t s : kBindingSlot) infos.push_back({slots[s]->handle(), 0, VK_WHOLE_SIZE});
    const PerCallDescriptorSet set(ctx.device, microwave_bundle_.set_layout, 20, "microwave", tlas_->handle, infos);

    MicrowavePushConstants push{};
    push.active_mode = r.active_mode ? 1u : 0u;
    push.max_depth = r.max_depth;
    push.soil_count = r.soil_count;
    push.vegetation_count = r.vegetation_count;
    push.response_table_size = r.response_table_size;
    push.repetitions = content_.repetition.num_repetitions > 0 ? content_.repetition.num_repetitions : 0;
    push.trunk_count = r.trunk_count;
    push.air_temperature = r.air_temperature;
    push.atmosphere_tau = r.atmosphere_tau;
    push.cell_x = content_.repetition.scene_x_size;
    push.cell_y = content_.repetition.scene_y_size;
    const VkPipeline pipeline = microwave_bundle_.pipeline;
    const VkPipelineLayout layout = microwave_bundle_.pipeline_layout;
    const VkDescriptorSet descriptors = set.set();
    Buffer& scratch = *slots[kScratch];
    const WorkflowProgress no_progress;
    const DispatchLoop loop(no_progress);
    // Submissions bounded by a ray's paths too: a passive ray of many
    // samples goes over several submissions, its state (the sum so far and
    // its random stream) kept in the scratch buffer between them. Every
    // ray's samples are its own and come in order: the cut changes no bit.
    const std::uint64_t steps = r.active_mode ? 1 : most_samples(r);
    ItemStepPieces pieces(n, steps, chunk, chunk, 64);
    runtime::PieceSizer sizer = submission_sizer(1024, 64, std::uint64_t{1} << 40);
    while (!pieces.done()) {
        const ItemStepPiece piece = pieces.next(sizer.size());
        const std::uint64_t count = piece.end - piece.first;
        const bool opens = piece.first_step == 0, closes = piece.end_step == steps;
        const GroupCount g = batch_groups(count, ctx.limits.max_compute_work_group_count, "microwave wavefront");
        push.dispatch_width = g[0];
        push.first_ray = static_cast<std::uint32_t>(piece.first);
        push.ray_end = static_cast<std::uint32_t>(piece.end);
        push.sample_end = static_cast<std::uint32_t>(piece.end_step);
        // The status cleared, and the scene's highest point beside it.
        const float top_z = scene_bounds_[5];
        std::uint32_t status_record[4] = {0, 0, 0, 0};
        std::memcpy(&status_record[1], &top_z, sizeof top_z);
        scratch.upload(status_record, sizeof status_record, 0);
        ctx.submit_immediate([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &descriptors, 0, nullptr);
            // Start the rays on their first piece, write them on their last.
            for (std::uint32_t pass = opens ? 0 : 1; pass < (closes ? 3u : 2u); ++pass) {
                push.pass = pass;
                vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
                vkCmdDispatch(cmd, g[0], g[1], g[2]);
                barrier_b5(cmd);
            }
            barrier_b6(cmd);
        });
        sizer.done(count * (piece.end_step - piece.first_step));
        loop.submitted();
    }
    std::vector<float> out(static_cast<std::size_t>(4 * n));
    slots[kResults]->download(out.data(), 16 * n, 0);
    return out;
}

}  // namespace vorn::vulkan
