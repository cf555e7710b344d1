/*
 * Turns fluorescence requests into arrays of 32-bit words, runs one compute shader on them and
 * reads the outputs back. The three entry points share one path: validate, make or reuse the
 * scene's pipeline, list the words, open a ProcessCall, submit with a push record, read back. An
 * array's position in the list is its binding number, so the list, the binding count given to the
 * pipeline and the indices read back must change together. Only the pipelines outlast a call;
 * buffers and descriptor set belong to the ProcessCall.
 */
#include "backends/vulkan/processes/sif_processes.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "backends/vulkan/backend_record.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/processes/process_pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/capabilities/memory_limit.h"
#include "core/processes/field_program.h"
#include "core/runtime/host_interpreter.h"

namespace vorn::vulkan {

namespace {

using Words = std::vector<std::vector<std::uint32_t>>;

// Five four-byte fields without padding. The two flags are whole words because the push record has
// no one-byte fields.
struct SifProcessPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t n_selected;
    std::uint32_t element_phi_f_given;
    std::uint32_t selection_present;
};
static_assert(sizeof(SifProcessPushConstants) == 20, "sif_process.spv's 20-byte push record");

// Four 32-bit counts, 16 bytes, in the order in which the initialiser below lists them.
struct MeshSifPushConstants {
    std::int32_t n_elements;
    std::int32_t n_materials;
    std::int32_t n_excitation_bands;
    std::int32_t n_emission_bands;
};

// The four dispatches of one assembly differ only in `phase`; the other fields repeat the
// request's sizes.
struct SifAssemblyPushConstants {
    std::int32_t phase;
    std::int32_t n_instances;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t cell_stride;
    std::int32_t theta_bins;
    std::int32_t phi_bins;
};
static_assert(sizeof(SifAssemblyPushConstants) == 28, "sif_source_assembly.spv's 28-byte push record");

// The scene's pipeline of `file`, made on first use.
ComputePipelineBundle& process_pipeline(const VulkanSceneManager& scene, ComputePipelineBundle& bundle,
                                        const char* file, std::uint32_t bindings, std::uint32_t push_bytes,
                                        const char* family) {
    // Only what is missing gets made, so the binding count and push size take effect on first use.
    // Each caller must therefore pass the same numbers every time for its bundle.
    ensure_storage_pipeline(scene.context(), bundle, scene.shader_path(file), bindings, push_bytes, family);
    return bundle;
}

// Cleared outputs of up to hundreds of megabytes, filled with looks for Ctrl-C.
std::vector<std::uint32_t> zeros(std::uint64_t n) {
    std::vector<std::uint32_t> words;
    runtime::assign_zeros_checked(words, n);
    return words;
}

}  // namespace

// --- finalisation ----------------------------------------------------------------------

SifProcessResult finalize_sif_process(const VulkanSceneManager& scene, const SifProcessRequest& request) {
    constexpr const char* kFile = "sif_process.spv";
    ProcessPipelines& pipelines = scene.process_pipelines();
    // Asked before the request is validated, so a scene that does not match is reported ahead of a
    // fault in the request. `true` means that a scene without the record counts as a mismatch.
    FieldProgramSelection gate = process_field_program(scene, kFile, true);
    validate_sif_process_request(request);
    ComputePipelineBundle& pipeline =
        process_pipeline(scene, pipelines.sif_process, kFile, 13, sizeof(SifProcessPushConstants), "SIF process");
    const SifProcessRequest& r = request;
    if (r.n_elements <= 0) throw std::invalid_argument("SIF n_elements must be positive");
    const std::uint64_t spectrum = sif_process_spectrum_size(r);
    // The range is checked before the selected size is computed from it. With 10 bands, 1 to 10
    // selected bands pass, while 0 and 11 are refused.
    if (r.n_selected_bands < 1 || r.n_selected_bands > r.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    const std::uint64_t selected = sif_selected_spectrum_size(r);
    if (r.n_materials <= 0) throw std::invalid_argument("SIF n_materials must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    const bool selection = r.selection_in_use();
    // Either a pointer or a size marks the per-element yield as given; the flag pushed below tells
    // the shader which case holds.
    const bool element_yield = r.element_phi_f.data != nullptr || r.element_phi_f.size != 0;

    // Bindings 0 to 8 are inputs and 9 to 12 outputs. An absent optional array becomes zeros of
    // full length, because every binding needs a buffer; the pushed flags, not the zeros, say that
    // it is absent.
    const Words words{float_words(r.absorbed_top.data, spectrum),
                      float_words(r.absorbed_bottom.data, spectrum),
                      float_words(selection ? r.selected_absorbed_top.data : nullptr, spectrum),
                      float_words(selection ? r.selected_absorbed_bottom.data : nullptr, spectrum),
                      byte_words(selection ? r.absorption_partition_valid.data : nullptr, n),
                      int_words(r.material_ids.data, n),
                      float_words(r.material_phi_f.data, static_cast<std::uint64_t>(r.n_materials)),
                      int_words(r.selected_band_indices.data, static_cast<std::uint64_t>(r.n_selected_bands)),
                      float_words(element_yield ? r.element_phi_f.data : nullptr, n),
                      zeros(n),
                      zeros(selected),
                      zeros(selected),
                      zeros(selected)};
    ProcessCall call(scene.context(), pipeline, words, "SIF process");
    const SifProcessPushConstants push{r.n_elements, r.n_bands, r.n_selected_bands, element_yield ? 1u : 0u,
                                       selection ? 1u : 0u};
    // One item per element. In groups of 128, 1000 elements take 8 groups.
    call.submit(sizeof push, {{&push, n}}, "SIF process dispatch");

    SifProcessResult result;
    // Indices 9 to 12 are the four zero arrays at the end of the word list; an input added before
    // them shifts all four.
    result.phi_f = read_floats(call.buffer(9), n);
    result.absorbed_top = read_floats(call.buffer(10), selected);
    result.absorbed_bottom = read_floats(call.buffer(11), selected);
    result.absorption_partition = read_floats(call.buffer(12), selected);
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::sif_process_finalization,
                                       "vulkan.slang.sif_process_finalization", true);
    // The gate needs the finished pipeline to settle its identity, and must be settled before it
    // is written to the record.
    settle_pipeline_identity(gate, scene.context().device, pipeline.pipeline);
    apply_field_program_selection(result.execution, gate);
    return result;
}

// --- source assembly from leaf samples --------------------------------------------------

SifAssemblyResult assemble_sif_source(const VulkanSceneManager& scene, const SifAssemblyRequest& request) {
    validate_sif_assembly_request(request);
    // The words of its eighteen bindings and the host-visible buffers made
    // from them, then the results read back.
    check_sif_assembly_device_memory(request, 2, physical_memory_bytes());
    ComputePipelineBundle& pipeline =
        process_pipeline(scene, scene.process_pipelines().sif_assembly, "sif_source_assembly.spv", 18,
                         sizeof(SifAssemblyPushConstants), "SIF assembly");
    const SifAssemblyRequest& r = request;
    const std::uint64_t J = sif_joint_field_size(r);
    // Widened to 64 bits before any product. 1000 instances of 4096 cells and 600 bands make
    // 2457600000 values, more than a signed 32-bit integer holds.
    const std::uint64_t I = static_cast<std::uint64_t>(r.n_instances), S = static_cast<std::uint64_t>(r.n_samples),
                        B = static_cast<std::uint64_t>(r.n_bands), C = static_cast<std::uint64_t>(r.cell_stride),
                        O = sif_orientation_bin_count(r);
    // Bindings 0 to 7 are inputs, the rest start as zeros. Of those, 12, 13 and 17 are never read
    // back: they serve the shader only.
    const Words words{float_words(r.positions.data, 3 * S),
                      float_words(r.normals.data, 3 * S),
                      int_words(r.instance_ids.data, S),
                      int_words(r.grid_dims.data, 3 * I),
                      float_words(r.source_band_major.data, B * S),
                      float_words(r.direct_source_band_major.data, B * S),
                      float_words(r.bounds_min.data, 3 * I),
                      float_words(r.bounds_max.data, 3 * I),
                      zeros(I * C * B),
                      zeros(I * O * B),
                      zeros(J),
                      zeros(J),
                      zeros(I * B),
                      zeros(I * B),
                      zeros(I * C),
                      zeros(I * O),
                      zeros(I * O * C),
                      zeros(I)};
    ProcessCall call(scene.context(), pipeline, words, "SIF assembly");
    // The phases store pointers to these records, so the array stands outside the loop and lives
    // until submit returns. A record local to the loop body would dangle.
    SifAssemblyPushConstants push[4];
    // Phase 0 runs once per sample, the others once per value of the spatial, orientation and
    // joint fields. With S = 100, I = 2, C = 8 and B = 3, phase 0 has 100 items and phase 1 has
    // 48. The phases must stay in this order, and a barrier between them lets each one see what
    // the earlier ones wrote.
    const std::uint64_t items[4] = {S, I * C * B, I * O * B, J};
    std::vector<ProcessPhase> phases;
    for (std::int32_t p = 0; p < 4; ++p) {
        push[p] = {p, r.n_instances, r.n_samples, r.n_bands, r.cell_stride, r.theta_bins, r.phi_bins};
        phases.push_back({&push[p], items[p]});
    }
    call.submit(sizeof(SifAssemblyPushConstants), phases, "SIF assembly dispatch");

    SifAssemblyResult result;
    result.spatial_field = read_floats(call.buffer(8), I * C * B);
    result.orientation_field = read_floats(call.buffer(9), I * O * B);
    result.joint_field = read_floats(call.buffer(10), J);
    result.direct_joint_field = read_floats(call.buffer(11), J);
    // Counts are read as integer words; read_floats would reinterpret their bits.
    result.spatial_counts = read_words(call.buffer(14), I * C);
    result.orientation_counts = read_words(call.buffer(15), I * O);
    result.joint_counts = read_words(call.buffer(16), I * O * C);
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::sif_source_assembly,
                                       "vulkan.slang.sif_source_assembly", true);
    return result;
}

// --- mesh sources ---------------------------------------------------------------------

MeshSifResult assemble_mesh_sif_source(const VulkanSceneManager& scene, const MeshSifRequest& request) {
    validate_mesh_sif_request(request);
    ComputePipelineBundle& pipeline =
        process_pipeline(scene, scene.process_pipelines().mesh_sif, "mesh_sif_source_assembly.spv", 8,
                         sizeof(MeshSifPushConstants), "mesh SIF assembly");
    const MeshSifRequest& r = request;
    // Refused here because a dispatch needs at least one element.
    if (r.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    const std::uint64_t apar = mesh_sif_apar_size(r), eem = mesh_sif_eem_size(r), size = mesh_sif_source_size(r);
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    // Six inputs, then the two outputs at bindings 6 and 7, which the readback below names by
    // number.
    const Words words{int_words(r.material_slots.data, n),
                      float_words(r.phi_f.data, n),
                      float_words(r.apar_top.data, apar),
                      float_words(r.apar_bottom.data, apar),
                      float_words(r.forward_matrices.data, eem),
                      float_words(r.backward_matrices.data, eem),
                      zeros(size),
                      zeros(size)};
    ProcessCall call(scene.context(), pipeline, words, "mesh SIF assembly");
    const MeshSifPushConstants push{r.n_elements, r.n_materials, r.n_excitation_bands, r.n_emission_bands};
    // One item per output value, not per element, so the work grows with `size`.
    call.submit(sizeof push, {{&push, size}}, "mesh SIF assembly dispatch");

    MeshSifResult result;
    result.normal_source = read_floats(call.buffer(6), size);
    result.reverse_source = read_floats(call.buffer(7), size);
    // The same workflow identity as the assembly from leaf samples; only the kernel name tells the
    // two records apart.
    result.execution = ExecutionRecord(BackendIdentity::vulkan, WorkflowIdentity::sif_source_assembly,
                                       "vulkan.slang.mesh_sif_source_assembly", true);
    return result;
}

}  // namespace vorn::vulkan
