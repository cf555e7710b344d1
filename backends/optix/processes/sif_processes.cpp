/*
 * Runs three SIF computations on the GPU: turning absorbed spectra into yields, gathering leaf
 * samples into per-instance fields, and computing the two face sources of mesh leaves. The three
 * share one shape: validate the request, derive 64-bit sizes, check the launch sizes, allocate and
 * fill device arrays, run one kernel entry point, then read the outputs into a host result with an
 * execution record. The device arrays are locals, so they live exactly as long as the call and no
 * state passes from one call to the next. Validation has to stay first, because the sizes and
 * copies after it take the request's counts as given.
 */
#include "backends/optix/processes/sif_processes.h"

#include <cstdint>

#include "backends/optix/backend_record.h"
#include "backends/optix/kernels/sif_process_kernels.h"
#include "backends/optix/processes/device_arrays.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/memory_limit.h"
#include "core/capabilities/sha256.h"
#include "core/processes/field_program.h"

namespace vorn::optix {

namespace {

// The four texts stand for allocation, host-to-device copy, fill and device-to-host copy, in that
// order. Both assemblies use this set, the mesh one included; only the finalisation uses the
// other.
constexpr DeviceArrayLabels kSifAssemblyLabels{"cudaMalloc SIF", "cudaMemcpy SIF H2D", "cudaMemset SIF",
                                               "cudaMemcpy SIF D2H"};
constexpr DeviceArrayLabels kSifProcessLabels{"cudaMalloc(SIF)", "cudaMemcpy(SIF H2D)", "cudaMemset(SIF)",
                                              "cudaMemcpy(SIF D2H)"};

// The number of elements copied comes from `count`, not from the host array's own size:
// upload_checked is given a bare pointer. Validation must therefore have matched the two before
// this is called, or the copy would read past the host data.
template <class T>
DeviceArray<T> uploaded(const RequestArray<T>& host, std::uint64_t count, const DeviceArrayLabels& labels) {
    DeviceArray<T> d(count, labels);
    d.upload_checked(host.data);  // sources of hundreds of megabytes: look for Ctrl-C as they go
    return d;
}

// For the arrays a kernel receives as sums and counts: fresh device memory holds arbitrary values,
// so anything added to must start at zero. The labels are fixed to the assembly set, so the
// finalisation should not borrow this helper.
template <class T>
DeviceArray<T> zeroed(std::uint64_t count) {
    DeviceArray<T> d(count, kSifAssemblyLabels);
    d.zero();
    return d;
}

}  // namespace

// The digest is taken over this literal text, not over the kernel's code, so it changes only when
// the text is edited. The static is built once, on the first call, and the returned reference
// stays valid for later callers.
const std::string& sif_process_source_identity() {
    static const std::string identity = sha256_hex_of_string("vorn cuda SIF process kernel: finalisation v1");
    return identity;
}

// --- finalisation ----------------------------------------------------------------------

SifProcessResult finalize_sif_process(const scene::SceneContent& scene, const SifProcessRequest& request) {
    // Asked before the request is validated, so an unmet scene requirement is reported ahead of a
    // malformed request. The selection is kept until the end, where it is written into the
    // execution record.
    const FieldProgramSelection gate = required_mesh_field_program(
        scene, kOptixBackend.word, kOptixBackend.field_program_coverage_count, sif_process_source_identity());
    // Must precede the casts below: a negative count turned into uint64 would become an enormous
    // size.
    validate_sif_process_request(request);
    const SifProcessRequest& r = request;
    const std::uint64_t spectrum = sif_process_spectrum_size(r);
    const std::uint64_t selected = sif_selected_spectrum_size(r);
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    kernels::check_sif_launch(n, "finalize_sif_process_kernel");
    // Two optional inputs are recognised here, by different tests. Partitions count as given when
    // the validity flags have a nonzero size; the per-element yield counts as given when either
    // its pointer or its size is set.
    const bool partitions = r.absorption_partition_valid.size != 0;
    const bool element_yield = r.element_phi_f.data != nullptr || r.element_phi_f.size != 0;

    const DeviceArrayLabels& L = kSifProcessLabels;
    DeviceFloats top(spectrum, L), bottom(spectrum, L), selected_top(spectrum, L), selected_bottom(spectrum, L);
    DeviceBytes flags(n, L);
    DeviceArray<std::int32_t> ids(n, L), bands(static_cast<std::uint64_t>(r.n_selected_bands), L);
    DeviceFloats material_phi(static_cast<std::uint64_t>(r.n_materials), L), element_phi(n, L);
    DeviceFloats phi_out(n, L), top_out(selected, L), bottom_out(selected, L), partition_out(selected, L);
    top.upload(r.absorbed_top.data);
    bottom.upload(r.absorbed_bottom.data);
    // An absent optional input still gets a full-size array, filled with zeros, so the kernel's
    // pointers are valid in either case. Zeros alone could not be told from real data, which is
    // why the request block also carries a 1 or 0 for each option.
    selected_top.upload_or_zeros(partitions ? r.selected_absorbed_top.data : nullptr);
    selected_bottom.upload_or_zeros(partitions ? r.selected_absorbed_bottom.data : nullptr);
    flags.upload_or_zeros(partitions ? r.absorption_partition_valid.data : nullptr);
    ids.upload(r.material_ids.data);
    material_phi.upload(r.material_phi_f.data);
    bands.upload(r.selected_band_indices.data);
    element_phi.upload_or_zeros(element_yield ? r.element_phi_f.data : nullptr);

    // Filled by position. Neighbours such as top and bottom have the same pointer type, so
    // swapping two of them would compile and silently exchange the faces; keep this order in step
    // with the struct.
    const kernels::DeviceSifProcessRequest d{r.n_elements,        r.n_bands,         r.n_selected_bands,
                                             top.get(),           bottom.get(),      selected_top.get(),
                                             selected_bottom.get(), flags.get(),     partitions ? 1 : 0,
                                             ids.get(),           material_phi.get(), bands.get(),
                                             element_phi.get(),   element_yield ? 1 : 0,
                                             phi_out.get(),       top_out.get(),     bottom_out.get(),
                                             partition_out.get()};
    kernels::finalize_sif_process(d);

    SifProcessResult result;
    result.phi_f = phi_out.download();
    result.absorbed_top = top_out.download();
    result.absorbed_bottom = bottom_out.download();
    result.absorption_partition = partition_out.download();
    result.execution = ExecutionRecord(BackendIdentity::optix, WorkflowIdentity::sif_process_finalization,
                                       "optix.cuda.sif_process_finalization", true);
    // Applied after the record is assigned, since the assignment above replaces the whole record
    // and would discard it.
    apply_field_program_selection(result.execution, gate);
    return result;
}

// --- source assembly from leaf samples --------------------------------------------------

SifAssemblyResult assemble_sif_source(const SifAssemblyRequest& request) {
    validate_sif_assembly_request(request);
    // The device arrays once, then the results read back: refused before
    // the first allocation, as the other modules refuse it.
    check_sif_assembly_device_memory(request, 1, physical_memory_bytes());
    const SifAssemblyRequest& r = request;
    // Counts are widened to 64 bits before they are multiplied. With 100 instances, 32768 cells
    // and 1000 bands, I * C * B is 3276800000, beyond the int32 limit of 2147483647.
    const std::uint64_t joint = sif_joint_field_size(r);
    const std::uint64_t I = static_cast<std::uint64_t>(r.n_instances), S = static_cast<std::uint64_t>(r.n_samples),
                        B = static_cast<std::uint64_t>(r.n_bands), C = static_cast<std::uint64_t>(r.cell_stride),
                        O = sif_orientation_bin_count(r);
    // One size per launch. With 2 instances, 1000 samples, 3 bands, 64 cells and 8 orientation
    // bins, the first three are 1000, 2 * 64 * 3 = 384 and 2 * 8 * 3 = 48.
    const kernels::SifAssemblyLaunches launches{S, I * C * B, I * O * B, joint};
    kernels::check_sif_assembly_launches(launches);

    const DeviceArrayLabels& L = kSifAssemblyLabels;
    DeviceFloats positions = uploaded(r.positions, S * 3, L);
    DeviceFloats normals = uploaded(r.normals, S * 3, L);
    DeviceArray<std::int32_t> instance_ids = uploaded(r.instance_ids, S, L);
    DeviceArray<std::int32_t> grid_dims = uploaded(r.grid_dims, I * 3, L);
    // B * S equals S * B, so the size cannot reveal an array laid out sample by sample; the
    // band-major order is up to the caller.
    DeviceFloats source = uploaded(r.source_band_major, B * S, L);
    DeviceFloats direct_source = uploaded(r.direct_source_band_major, B * S, L);
    DeviceFloats bounds_min = uploaded(r.bounds_min, I * 3, L);
    DeviceFloats bounds_max = uploaded(r.bounds_max, I * 3, L);
    DeviceFloats spatial = zeroed<float>(I * C * B), orientation = zeroed<float>(I * O * B),
                 joint_field = zeroed<float>(joint), direct_joint = zeroed<float>(joint),
                 instance_source = zeroed<float>(I * B), instance_direct = zeroed<float>(I * B);
    // Counts have no band dimension: one count serves every band of its bin. With 2 instances, 64
    // cells and 3 bands there are 384 spatial sums but 128 spatial counts. The per-instance sums
    // and counts are handed to the kernel but not copied into the result.
    DeviceArray<std::uint32_t> spatial_counts = zeroed<std::uint32_t>(I * C),
                               orientation_counts = zeroed<std::uint32_t>(I * O),
                               joint_counts = zeroed<std::uint32_t>(I * C * O),
                               instance_counts = zeroed<std::uint32_t>(I);

    // O needs the explicit cast because brace initialisation rejects narrowing a uint64 variable
    // to int32.
    const kernels::DeviceSifAssemblyRequest d{r.n_instances,
                                              r.n_samples,
                                              r.n_bands,
                                              r.cell_stride,
                                              r.theta_bins,
                                              r.phi_bins,
                                              static_cast<std::int32_t>(O),
                                              0,
                                              positions.get(),
                                              normals.get(),
                                              instance_ids.get(),
                                              grid_dims.get(),
                                              source.get(),
                                              direct_source.get(),
                                              bounds_min.get(),
                                              bounds_max.get()};
    const kernels::SifAssemblySums sums{spatial.get(),         orientation.get(),         joint_field.get(),
                                        direct_joint.get(),    instance_source.get(),     instance_direct.get(),
                                        spatial_counts.get(),  orientation_counts.get(), joint_counts.get(),
                                        instance_counts.get()};
    kernels::assemble_sif_source(d, sums, launches);

    SifAssemblyResult result;
    result.spatial_field = spatial.download();
    result.orientation_field = orientation.download();
    result.joint_field = joint_field.download();
    result.direct_joint_field = direct_joint.download();
    result.spatial_counts = spatial_counts.download();
    result.orientation_counts = orientation_counts.download();
    result.joint_counts = joint_counts.download();
    result.execution = ExecutionRecord(BackendIdentity::optix, WorkflowIdentity::sif_source_assembly,
                                       "optix.cuda.sif_source_assembly", true);
    return result;
}

// --- mesh sources ---------------------------------------------------------------------

MeshSifResult assemble_mesh_sif_source(const MeshSifRequest& request) {
    validate_mesh_sif_request(request);
    const MeshSifRequest& r = request;
    const std::uint64_t apar = mesh_sif_apar_size(r), eem = mesh_sif_eem_size(r), size = mesh_sif_source_size(r);
    const std::uint64_t n = static_cast<std::uint64_t>(r.n_elements);
    // The launch is checked against the output size, not the element count, because `size` is what
    // the kernel call below is given. Each of the two face arrays holds that many values.
    kernels::check_sif_launch(size, "assemble_mesh_sif_source_kernel");

    const DeviceArrayLabels& L = kSifAssemblyLabels;
    DeviceArray<std::int32_t> slots(n, L);
    DeviceFloats phi(n, L), top(apar, L), bottom(apar, L), forward(eem, L), backward(eem, L), normal(size, L),
        reverse(size, L);
    // Sources of hundreds of megabytes: their copies look for Ctrl-C as they go.
    slots.upload_checked(r.material_slots.data);
    phi.upload_checked(r.phi_f.data);
    top.upload_checked(r.apar_top.data);
    bottom.upload_checked(r.apar_bottom.data);
    forward.upload_checked(r.forward_matrices.data);
    backward.upload_checked(r.backward_matrices.data);
    normal.zero_checked();
    reverse.zero_checked();

    // Holds inputs only; the two output arrays go to the kernel as separate arguments.
    const kernels::DeviceMeshSifAssemblyRequest d{r.n_elements, r.n_excitation_bands, r.n_emission_bands, 0,
                                                  slots.get(),  phi.get(),            top.get(),          bottom.get(),
                                                  forward.get(), backward.get()};
    kernels::assemble_mesh_sif_source(d, size, normal.get(), reverse.get());

    MeshSifResult result;
    // These copies use the checked form too, so a long read-back can also be interrupted.
    result.normal_source = normal.download_checked();
    result.reverse_source = reverse.download_checked();
    // The workflow identity is the same as for the leaf-sample assembly; only the text after it
    // tells the two apart in a record.
    result.execution = ExecutionRecord(BackendIdentity::optix, WorkflowIdentity::sif_source_assembly,
                                       "optix.cuda.mesh_sif_source_assembly", true);
    return result;
}

// --- module executors ---------------------------------------------------------------------

SifProcessResult run_sif_process_finalization_optix(Simulator&, const SceneManager& scene,
                                                    const SifProcessRequest& request) {
    // Passes on the scene's content alone, and as const, so finalising leaves the scene unchanged.
    return finalize_sif_process(scene.content(), request);
}

SifAssemblyResult run_sif_source_assembly_optix(Simulator&, const SifAssemblyRequest& request) {
    return assemble_sif_source(request);
}

MeshSifResult run_mesh_sif_source_assembly_optix(Simulator&, const MeshSifRequest& request) {
    return assemble_mesh_sif_source(request);
}

}  // namespace vorn::optix
