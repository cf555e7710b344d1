// The kernels of the CUDA fluorescence (SIF) process: the four-kernel chain
// of the sample assembly (accumulation, then the spatial, orientation and
// joint finalisers), the mesh face sources and the finalisation. Every
// kernel runs one thread per output element (per sample for the
// accumulation) in blocks of 128 on the default stream; each entry waits for
// its launches and throws std::runtime_error "<label>: <CUDA error string>"
// on a failed launch or execution.
#pragma once

#include <cstdint>

namespace vorn::optix::kernels {

// The sample assembly's request, as device pointers.
struct DeviceSifAssemblyRequest {
    std::int32_t n_instances;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t cell_stride;
    std::int32_t theta_bins;
    std::int32_t phi_bins;
    std::int32_t orientation_bins;  // theta_bins x phi_bins
    std::int32_t padding;
    const float* positions;             // [sample, 3]
    const float* normals;               // [sample, 3]
    const std::int32_t* instance_ids;   // [sample]
    const std::int32_t* grid_dims;      // [instance, 3]
    const float* source;                // [band, sample]
    const float* direct_source;         // [band, sample]
    const float* bounds_min;            // [instance, 3]
    const float* bounds_max;            // [instance, 3]
};
static_assert(sizeof(DeviceSifAssemblyRequest) == 96, "the kernels' 96-byte request record");

// The sums of the accumulation: the first four become the fields in place.
struct SifAssemblySums {
    float* spatial;           // [instance, cell, band]
    float* orientation;       // [instance, bin, band]
    float* joint;             // [instance, cell, bin, band]
    float* direct_joint;      // [instance, cell, bin, band]
    float* instance_source;   // [instance, band]
    float* instance_direct;   // [instance, band]
    std::uint32_t* spatial_counts;      // [instance, cell]
    std::uint32_t* orientation_counts;  // [instance, bin]
    std::uint32_t* joint_counts;        // [instance, cell, bin]
    std::uint32_t* instance_counts;     // [instance]
};

// Thread counts of the four launches: samples, I x C x B, I x O x B and
// I x C x O x B, in 64 bits.
struct SifAssemblyLaunches {
    std::uint64_t samples, spatial, orientation, joint;
};

// Refuses (std::length_error) launches beyond one grid of 128-thread blocks;
// the executors call these before any device work.
void check_sif_assembly_launches(const SifAssemblyLaunches& launches);
void check_sif_launch(std::uint64_t threads, const char* kernel);

void assemble_sif_source(const DeviceSifAssemblyRequest& request, const SifAssemblySums& sums,
                         const SifAssemblyLaunches& launches);

struct DeviceMeshSifAssemblyRequest {
    std::int32_t n_elements;
    std::int32_t n_excitation_bands;
    std::int32_t n_emission_bands;
    std::int32_t padding;
    const std::int32_t* material_slots;  // [element], -1 none
    const float* phi_f;                  // [element]
    const float* apar_top;               // [element, excitation]
    const float* apar_bottom;            // [element, excitation]
    const float* forward_matrices;       // [material, emission, excitation]
    const float* backward_matrices;      // [material, emission, excitation]
};
static_assert(sizeof(DeviceMeshSifAssemblyRequest) == 64, "the kernel's 64-byte request record");

// Over n_elements x n_emission_bands threads.
void assemble_mesh_sif_source(const DeviceMeshSifAssemblyRequest& request, std::uint64_t threads,
                              float* normal_source, float* reverse_source);

// The finalisation's inputs and outputs, as device pointers; the selected
// spectra and flags are zeros, and partitions_present 0, without a selection.
struct DeviceSifProcessRequest {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t n_selected_bands;
    const float* absorbed_top;
    const float* absorbed_bottom;
    const float* selected_top;
    const float* selected_bottom;
    const std::uint8_t* partition_flags;
    std::int32_t partitions_present;
    const std::int32_t* material_ids;
    const float* material_phi_f;
    const std::int32_t* selected_band_indices;
    const float* element_phi_f;
    std::int32_t element_phi_f_present;
    float* phi_f_out;                 // [element]
    float* absorbed_top_out;          // [element, selected band]
    float* absorbed_bottom_out;       // [element, selected band]
    float* absorption_partition_out;  // [element, selected band]
};

void finalize_sif_process(const DeviceSifProcessRequest& request);

}  // namespace vorn::optix::kernels
