/*
 * Runs two compute shaders: one builds an octree of cells with 32 bins each from samples, the
 * other fills a front and a back source for those cells. The build checks its inputs, turns them
 * into a list of passes that sort, count, scan and fill, and submits the list a few passes at a
 * time over one descriptor set. The host then reads the status words, the owner ranges and the
 * used cells in that order, because each read decides whether and how far the next may go. The
 * source step reads the cell and bin buffers, so it must follow the build.
 */
#include "backends/vulkan/turbid_field_assembly.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/turbid_field_device.h"
#include "backends/vulkan/turbid_state.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/physics/turbid_field_records.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

// These counts size the descriptor set layouts, so each must equal the length of the buffer list
// that its function hands to write_turbid_field_descriptors.
constexpr std::uint32_t kAssemblyBindings = 12;
constexpr std::uint32_t kSourceBindings = 13;
constexpr std::uint32_t kBins = 32;
// Ten levels at three path bits each take 30 bits, which leaves the low 6 bits of a 36-bit Morton
// code free for the depth.
constexpr std::uint32_t kMaxDepth = 10;
constexpr VkBufferUsageFlags kScratchUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
constexpr VkMemoryPropertyFlags kHostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// The values themselves are pushed as the shader's mode, so reordering or inserting an entry
// changes what the shader is told to run.
enum AssemblyMode : std::uint32_t { kClear, kKeys, kSort, kCount, kScan, kOwners, kCells, kFill };

// Only `mode`, `a` and `b` change from pass to pass; the other fields stay fixed for a whole
// build.
struct TurbidFieldAssemblyPushConstants {
    std::uint32_t mode, samples, owners, capacity;
    std::uint32_t channels[3];
    std::uint32_t cap;
    std::uint32_t a, b;
    std::uint32_t unused[2];
};
static_assert(sizeof(TurbidFieldAssemblyPushConstants) == 48, "turbid_field_assemble push constants");

struct TurbidObservationSourcePushConstants {
    std::uint32_t mode, kind, samples, cells_used, bands, excitations, level;
    float yield_override;
};
static_assert(sizeof(TurbidObservationSourcePushConstants) == 32, "turbid_observation_source push constants");

// One owner's slice of the cell buffer as read back from the device: `used` cells from
// `first_cell`, within `reserved` places. Unused places can therefore lie between one owner's
// cells and the next owner's.
struct OwnerRange {
    std::uint32_t first_cell, reserved, used, spare;
};
static_assert(sizeof(OwnerRange) == 16, "field owner range");

// Compute writes to the next pass and to the host (record_field_barrier).
void record_field_barrier(VkCommandBuffer cmd) { barrier_b6(cmd); }

// Dispatches one group per 128 items, rounded up, and at least one group for zero items: 300 items
// give (300 + 127) / 128 = 3 groups. The closing barrier lets callers record dependent passes back
// to back without adding their own.
void record_pass(VkCommandBuffer cmd, const ComputePipelineBundle& b, const void* push, std::uint32_t push_bytes,
                 std::uint64_t items, const VulkanContext& ctx, const char* what) {
    vkCmdPushConstants(cmd, b.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    const GroupCount groups =
        split_dispatch(std::max<std::uint64_t>(1, (items + 127) / 128), ctx.limits.max_compute_work_group_count, what);
    vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
    record_field_barrier(cmd);
}

// Gives the smallest power of two not below `n`: 5 gives 8, 8 stays 8, and 0 or 1 gives 1.
std::uint32_t next_power_of_two(std::uint32_t n) {
    std::uint32_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// The meaning of `a` and `b` depends on the mode. For kSort they are the pairing distance and a
// flag for the mirrored opening pass; for kScan, the buffer selector and the stride; for the
// passes after the scan, `a` is the selector and `b` is zero.
struct AssemblyPass {
    std::uint32_t mode;
    std::uint64_t items;
    std::uint32_t a, b;
};

// Every pass of the assembly, in order.
std::vector<AssemblyPass> assembly_passes(const TurbidFieldAssemblyPushConstants& push) {
    // The clear and fill passes run over bins, not cells, hence 32 items per cell of capacity,
    // computed in 64 bits.
    const std::uint64_t S = push.samples, O = push.owners, cell_items = std::uint64_t{kBins} * push.capacity;
    std::vector<AssemblyPass> passes;
    passes.push_back({kClear, cell_items, 0, 0});
    passes.push_back({kKeys, S, 0, 0});
    // The sort: blocks of 2, 4, ... places, each opened by a pass that pairs
    // its halves mirrored, then halved distances down to 1.
    const std::uint32_t places = next_power_of_two(push.samples);
    // With 5 samples there are 8 places, and the distances are 1; 2, 1; 4, 2, 1, the first of each
    // block being mirrored. That makes six passes, or k(k + 1) / 2 for 2^k places. The order
    // matters because each block merges halves that the smaller blocks have already sorted. A
    // single sample needs no sort pass.
    for (std::uint32_t block = 2; block <= places; block <<= 1) {
        passes.push_back({kSort, places, block / 2, 1});
        // A block of 2 starts at 2 / 4 = 0 and skips this loop. The test against 1 also ends it,
        // since the unsigned distance goes from 1 to 0.
        for (std::uint32_t distance = block / 4; distance >= 1; distance >>= 1)
            passes.push_back({kSort, places, distance, 0});
    }
    passes.push_back({kCount, S, 0, 0});
    std::uint32_t buffer = 0;
    // The stride doubles until it reaches the sample count: S = 5 gives strides 1, 2 and 4. The
    // selector flips after each pass, so these three get 0, 1, 0 and the passes below get 1. The
    // 2^31 bound keeps the stride within its 32-bit push word.
    for (std::uint64_t stride = 1; stride < S && stride <= (std::uint64_t{1} << 31); stride <<= 1) {
        passes.push_back({kScan, S, buffer, static_cast<std::uint32_t>(stride)});
        buffer = 1 - buffer;
    }
    // These passes must get the selector as the scan left it; with one sample no scan pass runs
    // and it is still 0.
    passes.push_back({kOwners, O, buffer, 0});
    passes.push_back({kCells, S, buffer, 0});
    passes.push_back({kFill, cell_items, buffer, 0});
    return passes;
}

// Passes [first, last) of the assembly in one command buffer, opened by a
// barrier so that they see what the submission before them wrote.
void record_turbid_field_passes(VkCommandBuffer cmd, const ComputePipelineBundle& b, VkDescriptorSet set,
                                TurbidFieldAssemblyPushConstants push, const std::vector<AssemblyPass>& passes,
                                std::size_t first, std::size_t last, const VulkanContext& ctx) {
    record_field_barrier(cmd);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, b.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, b.pipeline_layout, 0, 1, &set, 0, nullptr);
    // `push` is this function's own copy, and vkCmdPushConstants captures its bytes at recording
    // time, so one struct can serve pass after pass.
    for (std::size_t k = first; k < last; ++k) {
        push.mode = passes[k].mode;
        push.a = passes[k].a;
        push.b = passes[k].b;
        record_pass(cmd, b, &push, sizeof push, passes[k].items, ctx, "turbid field assemble");
    }
}

[[noreturn]] void invalid_metadata() {
    throw std::runtime_error("Vulkan Turbid field produced invalid cell metadata");
}

// The host's records of the owners' used cells (step 9 and 10 of the
// assembly's checks): each owner's cells from its root, each cell of its
// owner, counted and no deeper than 10, every parent a used cell. `cells`
// and `bin_weights` (32 per cell) hold the owners' used ranges one after
// the other, in owner order.
TurbidFieldAssembly host_records(const std::vector<OwnerRange>& ranges, const std::vector<DeviceTurbidFieldCell>& cells,
                                 const std::vector<float>& bin_weights, std::uint32_t capacity) {
    TurbidFieldAssembly a;
    a.cell_capacity = capacity;
    a.owner_cell_offsets.push_back(0);
    // Host cells are packed while device indices keep the gaps between owners. If owner 0 uses 3
    // of 10 reserved cells from 0, owner 1's root is device cell 10 but host cell 3.
    std::unordered_map<std::uint32_t, std::uint64_t> host_index;  // device cell -> host cell
    for (std::uint32_t o = 0; o < ranges.size(); ++o) {
        const OwnerRange& r = ranges[o];
        // The root keeps its device index, unlike the offsets and parent indices, which refer to
        // the packed host cells.
        a.owner_root_cells.push_back(r.first_cell);
        for (std::uint32_t c = r.first_cell; c < r.first_cell + r.used; ++c) {
            // The downloaded records are packed in the order in which this loop appends, so the
            // number of host cells so far is also the read position.
            const DeviceTurbidFieldCell& d = cells[a.cells.size()];
            if (d.owner_index != o || d.sample_count == 0xFFFFFFFFu || d.depth > kMaxDepth) invalid_metadata();
            TurbidFieldCell h;
            h.path = (std::uint64_t{d.path_high} << 32) | d.path_low;
            // Left-aligns the path in 36 bits and puts the depth in the low 6: depth 2 with path
            // 43 gives (43 << 30) | 2. The depth check above keeps the shift at 6 or more. The
            // root's code is plain 0.
            h.morton_code = d.depth == 0 ? 0 : (h.path << (36 - 3 * d.depth)) | d.depth;
            h.parent_index = d.parent_index;
            h.owner_index = d.owner_index;
            h.depth = d.depth;
            h.sample_count = d.sample_count;
            // Every cell starts as a leaf; the loop below clears the mark on each cell that
            // another names as its parent.
            h.leaf = 1;
            host_index[c] = a.cells.size();
            a.cells.push_back(h);
        }
        a.owner_cell_offsets.push_back(a.cells.size());
    }
    // Parents are translated in a second loop, once the map holds all used cells, so a parent need
    // not come before its children. A negative parent index is left as it is.
    for (TurbidFieldCell& h : a.cells) {
        if (h.parent_index < 0) continue;
        const auto parent = host_index.find(static_cast<std::uint32_t>(h.parent_index));
        if (parent == host_index.end())
            throw std::runtime_error("Vulkan Turbid field produced an invalid parent index");
        h.parent_index = static_cast<std::int32_t>(parent->second);
        a.cells[parent->second].leaf = 0;
    }
    // The bins' weights, which tell populated bins from empty ones; their
    // sums stay on the device.
    for (std::size_t h = 0; h < a.cells.size(); ++h)
        for (std::uint32_t l = 0; l < kBins; ++l)
            a.cells[h].bins[l].weight = bin_weights[h * kBins + l];
    return a;
}

// Reads `count` records from the start of the buffer as raw bytes, so T must have exactly the
// device's layout.
template <typename T>
std::vector<T> download_records(const Buffer& buffer, std::uint64_t count) {
    std::vector<T> records(static_cast<std::size_t>(count));
    buffer.download(records.data(), sizeof(T) * count);
    return records;
}

// Appends records [first, first + count) of `buffer` to `records`.
template <typename T>
void append_records(const Buffer& buffer, std::uint64_t first, std::uint64_t count, std::vector<T>& records) {
    // The old size is both the write position and the count of records to keep; resizing first
    // gives the download its room.
    const std::size_t at = records.size();
    records.resize(at + static_cast<std::size_t>(count));
    if (count != 0) buffer.download(records.data() + at, sizeof(T) * count, sizeof(T) * first);
}

}  // namespace

// Checks the inputs, runs the passes, then checks what the device reports before using it to size
// any further read. The scratch buffers, pipeline and stop word live for this call alone.
TurbidFieldAssembly assemble_turbid_field(VulkanContext& context, const std::string& path,
                                          const TurbidFieldAssemblyInputs& in) {
    // Offsets must run from 0 to S with one more entry than there are owners: two owners with 3
    // and 4 samples give {0, 3, 7}.
    const std::uint32_t S = in.sample_count, O = in.owner_count, C = in.capacity;
    if (O == 0 || S == 0 || in.sample_offsets.size() != std::size_t{O} + 1 || in.sample_offsets.front() != 0 ||
        in.sample_offsets.back() != S)
        throw std::invalid_argument("Vulkan Turbid field owner topology contract is inconsistent");
    // The largest capacity let through is 134217727, and 32 times that is 4294967264, which still
    // fits in 32 bits.
    if (C > 0x7FFFFFFu) throw std::overflow_error("Vulkan Turbid field reduction dispatch product overflow");
    if (in.owner_table.size() < sizeof(OwnerRange) * O)
        throw std::invalid_argument("Vulkan Turbid field owner-range buffer has the wrong size");
    // Per sample, each scratch buffer holds one 32-bit word and the key buffer three; the status
    // buffer holds five words in all.
    Buffer scratch_a(context, 4 * std::uint64_t{S}, kScratchUsage, kHostMemory);
    Buffer scratch_b(context, 4 * std::uint64_t{S}, kScratchUsage, kHostMemory);
    Buffer status(context, 20, kScratchUsage, kHostMemory);
    Buffer keys(context, 12 * std::uint64_t{S}, kScratchUsage, kHostMemory);
    RunStopWord stop(context);
    // The status must be zero before the first pass, because a zero first word is read as success
    // afterwards.
    const std::uint32_t zeros[5] = {0, 0, 0, 0, 0};
    status.upload(zeros, sizeof zeros);

    TurbidFieldPipelineBundle bundle;
    const VkDescriptorSet set =
        create_turbid_field_pipeline(context, path, kAssemblyBindings, sizeof(TurbidFieldAssemblyPushConstants),
                                     "turbid_field_assemble", built_shader_digest("turbid_field_assemble.spv"), bundle);
    // The position in this list is the binding number, so the order must match the shader's
    // bindings.
    write_turbid_field_descriptors(context.device, set,
                                   {&in.samples, &in.state, &in.owner_offsets, &in.cells, &in.bounds, &in.bins,
                                    &scratch_a, &scratch_b, &in.owner_table, &status, &keys, &stop.buffer()});
    TurbidFieldAssemblyPushConstants push{};
    push.samples = S;
    push.owners = O;
    push.capacity = C;
    for (int k = 0; k < 3; ++k) push.channels[k] = in.channels[k];
    push.cap = in.leaf_sample_cap;
    // A large tree's sort runs hundreds of passes: they go to the device a
    // few at a time, and Ctrl-C raises the stop word that ends a long fill,
    // so that the build stops within one submission. Nothing is committed
    // before the assembly returns.
    constexpr std::size_t kPassesPerSubmission = 4;
    // The pass list depends on the sample, owner and capacity fields, so it is made after they are
    // set.
    const std::vector<AssemblyPass> passes = assembly_passes(push);
    for (std::size_t first = 0; first < passes.size(); first += kPassesPerSubmission) {
        runtime::check_interrupt();
        // Clamping to the list's end handles a short last group: 15 passes go out as [0, 4), [4,
        // 8), [8, 12) and [12, 15).
        const std::size_t last = std::min(passes.size(), first + kPassesPerSubmission);
        context.submit_watched(
            [&](VkCommandBuffer cmd) {
                record_turbid_field_passes(cmd, bundle.objects, set, push, passes, first, last, context);
            },
            [&stop]() { stop.raise(); });
    }

    // Word 0 is the outcome, words 1 to 3 are the invocation counts and word 4 is the cell count.
    // The outcome is tested first, so no ranges or cells are read from a build that reported
    // failure.
    std::uint32_t words[5];
    status.download(words, sizeof words);
    if (words[0] == 1) throw std::invalid_argument("Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    if (words[0] != 0) throw TurbidFieldCapacityExceeded(words[4]);
    if (C < words[4]) throw std::runtime_error("Vulkan Turbid field device count exceeded its shared capacity");
    const std::vector<OwnerRange> ranges = download_records<OwnerRange>(in.owner_table, O);
    // These ranges steer the downloads below, so they must lie inside the capacity. Testing
    // `first_cell` first keeps the subtraction from wrapping: with C = 100, a start of 90 and 20
    // reserved cells, 20 > 10 is refused.
    for (const OwnerRange& r : ranges) {
        if (r.used > r.reserved || r.first_cell > C || r.reserved > C - r.first_cell)
            throw std::runtime_error("Vulkan Turbid field produced an invalid owner cell range");
    }
    // Only the owners' used cells and their bins: the capacity past them
    // holds nothing the host reads.
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<float> weights;
    std::vector<DeviceTurbidFieldBin> bins;
    // Reading owner by owner yields the packed owner order that host_records relies on. Full bins
    // are fetched into a reused vector, and just their weights are kept.
    for (const OwnerRange& r : ranges) {
        append_records(in.cells, r.first_cell, r.used, cells);
        bins.clear();
        append_records(in.bins, std::uint64_t{r.first_cell} * kBins, std::uint64_t{r.used} * kBins, bins);
        for (const DeviceTurbidFieldBin& bin : bins) weights.push_back(bin.weight);
    }
    TurbidFieldAssembly a = host_records(ranges, cells, weights, C);
    a.classify_invocation_count = words[1];
    a.scan_invocation_count = words[2];
    a.fill_invocation_count = words[3];
    return a;
}

// Prepares two lookup tables whose content depends on the kind, then records the zeroing, one mode
// 0 pass and the mode 1 passes in a single submission.
void assemble_turbid_observation_source(VulkanContext& context, const std::string& path,
                                        const TurbidObservationSourceInputs& in) {
    const std::uint64_t B = in.wavelengths.size();
    if (in.kind == 0 || B == 0 || in.sample_count == 0 || in.cells_used == 0)
        throw std::invalid_argument("invalid Vulkan Turbid observation source");
    std::vector<float> first, second;
    std::uint64_t E = 0;
    if (in.kind == 1) {
        if (in.emissivity.size() != 1 && in.emissivity.size() != B)
            throw std::invalid_argument("invalid Vulkan thermal emissivity");
        // A single emissivity is repeated for every band, so the shader gets B entries either way:
        // {0.9} with three bands becomes {0.9, 0.9, 0.9}.
        for (std::uint64_t l = 0; l < B; ++l) first.push_back(in.emissivity.size() == 1 ? in.emissivity[0] : in.emissivity[l]);
        // The thermal kind has no second table, but its binding still needs a buffer, and Vulkan
        // does not allow one of size zero.
        second.push_back(0.0f);
    } else {
        E = in.excitation_wavelengths.size();
        if (E == 0 || in.first_matrix.size() != B * E || in.second_matrix.size() != B * E)
            throw std::invalid_argument("invalid Vulkan SIF source matrices");
        first = in.first_matrix;
        second = in.second_matrix;
    }
    // One item per used cell, band and bin. With 100 bands, 1342177 cells give 4294966400 items
    // and pass; one more cell exceeds the limit.
    const std::uint64_t items = std::uint64_t{in.cells_used} * B * kBins;
    if (items > 4294967294ull) throw std::overflow_error("Vulkan Turbid observation source dispatch overflow");
    Buffer wavelengths(context, 4 * B, kScratchUsage, kHostMemory);
    Buffer first_table(context, 4 * first.size(), kScratchUsage, kHostMemory);
    Buffer second_table(context, 4 * second.size(), kScratchUsage, kHostMemory);
    wavelengths.upload(in.wavelengths.data(), 4 * B);
    first_table.upload(first.data(), 4 * first.size());
    second_table.upload(second.data(), 4 * second.size());

    TurbidFieldPipelineBundle bundle;
    const VkDescriptorSet set = create_turbid_field_pipeline(
        context, path, kSourceBindings, sizeof(TurbidObservationSourcePushConstants), "turbid_observation_source",
        built_shader_digest("turbid_observation_source.spv"), bundle);
    write_turbid_field_descriptors(context.device, set,
                                   {&in.samples, &in.state, &in.direct_spectrum, &in.diffuse_spectrum,
                                    &in.owner_offsets, &in.cells, &in.bounds, &in.bins, &wavelengths, &first_table,
                                    &second_table, &in.front, &in.back});
    // The values follow the struct's field order: mode 0 first, and level 0, which is replaced
    // before each mode 1 pass. E stays 0 for the thermal kind.
    TurbidObservationSourcePushConstants push{0,
                                              in.kind,
                                              in.sample_count,
                                              in.cells_used,
                                              static_cast<std::uint32_t>(B),
                                              static_cast<std::uint32_t>(E),
                                              0,
                                              in.static_yield_override};
    context.submit_immediate([&](VkCommandBuffer cmd) {
        // Sums start from zero in both buffers, whatever the memory held.
        vkCmdFillBuffer(cmd, in.front.handle(), 0, VK_WHOLE_SIZE, 0u);
        // Filling with vkCmdFillBuffer requires that the caller created both buffers with
        // transfer-destination usage.
        vkCmdFillBuffer(cmd, in.back.handle(), 0, VK_WHOLE_SIZE, 0u);
        // Orders the fills before the first dispatch; without it the zeros could land on top of
        // computed sums.
        barrier_b4(cmd);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.objects.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle.objects.pipeline_layout, 0, 1, &set, 0,
                                nullptr);
        record_pass(cmd, bundle.objects, &push, sizeof push, items, context, "turbid observation source");
        push.mode = 1;
        // Runs levels 9 down to 0, starting one above the deepest level, and the barrier in
        // record_pass makes each level's writes visible to the next. The counter is signed because
        // an unsigned one would never fail `level >= 0`.
        for (std::int32_t level = static_cast<std::int32_t>(kMaxDepth) - 1; level >= 0; --level) {
            push.level = static_cast<std::uint32_t>(level);
            record_pass(cmd, bundle.objects, &push, sizeof push, items, context, "turbid observation source");
        }
    });
}

}  // namespace vorn::vulkan
