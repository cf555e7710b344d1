// Requests and results of the solar-induced fluorescence (SIF) process:
// finalisation of what the leaves absorbed into yields, excitation-band
// absorption and its fluorescing share; assembly of per-instance source
// fields from leaf samples; and the two face sources of mesh leaves from
// excitation-emission matrices. Requests are non-owning views (see
// plant_requests.h); every executor validates its request again.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/execution_record.h"
#include "core/processes/plant_requests.h"

namespace vorn {

// --- finalisation ----------------------------------------------------------------------

struct SifProcessRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_selected_bands = 0;
    std::int32_t n_materials = 0;
    FloatRequestArray absorbed_top;     // [element, band], total absorbed on the top face
    FloatRequestArray absorbed_bottom;  // [element, band]
    // The selection (energy absorbed by the fluorescing pool): in use when
    // any of the three has a non-zero length.
    FloatRequestArray selected_absorbed_top;     // [element, band]
    FloatRequestArray selected_absorbed_bottom;  // [element, band]
    ByteRequestArray absorption_partition_valid;  // [element], 0 or 1
    IntRequestArray material_ids;               // [element], -1 none
    FloatRequestArray material_phi_f;           // [material], fluorescence yield
    IntRequestArray selected_band_indices;      // [selected band], strictly increasing
    FloatRequestArray element_phi_f;            // [element], optional override of the material yield

    bool selection_in_use() const {
        return selected_absorbed_top.size != 0 || selected_absorbed_bottom.size != 0 ||
               absorption_partition_valid.size != 0;
    }
};

struct SifProcessResult {
    std::vector<float> phi_f;                 // [element]
    std::vector<float> absorbed_top;          // [element, selected band]
    std::vector<float> absorbed_bottom;       // [element, selected band]
    std::vector<float> absorption_partition;  // [element, selected band], in [0, 1]
    ExecutionRecord execution;
};

// n_elements x n_bands and n_elements x n_selected_bands, with the count,
// overflow and device-index checks of the validation.
std::uint64_t sif_process_spectrum_size(const SifProcessRequest& request);
std::uint64_t sif_selected_spectrum_size(const SifProcessRequest& request);

void validate_sif_process_request(const SifProcessRequest& request);

// --- source assembly from leaf samples --------------------------------------------------

struct SifAssemblyRequest {
    std::int32_t n_instances = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t cell_stride = 0;  // spatial cells reserved per instance
    std::int32_t theta_bins = 0;   // zenith bins of the leaf-normal histogram
    std::int32_t phi_bins = 0;     // azimuth bins
    FloatRequestArray positions;   // [sample, 3]
    FloatRequestArray normals;     // [sample, 3], any non-zero length
    IntRequestArray instance_ids;  // [sample]
    IntRequestArray grid_dims;     // [instance, 3]: nx, ny, nz
    FloatRequestArray source_band_major;         // [band, sample]
    FloatRequestArray direct_source_band_major;  // [band, sample]
    FloatRequestArray bounds_min;  // [instance, 3]
    FloatRequestArray bounds_max;  // [instance, 3]
};

// Layouts, last index fastest; an orientation bin is the azimuth bin +
// phi_bins x the zenith bin, a cell ix + nx (iy + ny iz).
struct SifAssemblyResult {
    std::vector<float> spatial_field;           // [instance, cell, band]
    std::vector<float> orientation_field;       // [instance, orientation bin, band]
    std::vector<float> joint_field;             // [instance, cell, orientation bin, band]
    std::vector<float> direct_joint_field;      // [instance, cell, orientation bin, band]
    std::vector<std::uint32_t> spatial_counts;      // [instance, cell]
    std::vector<std::uint32_t> orientation_counts;  // [instance, orientation bin]
    std::vector<std::uint32_t> joint_counts;        // [instance, cell, orientation bin]
    ExecutionRecord execution;
};

// theta_bins x phi_bins, and n_instances x cell_stride x bins x n_bands.
std::uint64_t sif_orientation_bin_count(const SifAssemblyRequest& request);
std::uint64_t sif_joint_field_size(const SifAssemblyRequest& request);

void validate_sif_assembly_request(const SifAssemblyRequest& request);

// Bytes of the request's eight input arrays and of the seven result
// vectors of an assembly. The request must be valid.
std::uint64_t sif_assembly_input_bytes(const SifAssemblyRequest& request);
std::uint64_t sif_assembly_result_bytes(const SifAssemblyRequest& request);

// Bytes of the work arrays a device assembly adds to its inputs and
// results: two instances x bands sums and one count per instance, four
// bytes each.
std::uint64_t sif_assembly_device_work_bytes(const SifAssemblyRequest& request);

// Refuses (MemoryLimitExceeded) a device assembly whose device arrays
// (inputs, results and work, each `device_copies` times: the device
// buffers and any host staging of them) and the results read back need more
// than `available_bytes`, before anything is allocated. The request must be
// valid.
void check_sif_assembly_device_memory(const SifAssemblyRequest& request, std::uint64_t device_copies,
                                      std::uint64_t available_bytes);

// Bytes an assembly holds at its peak: the seven result vectors, the
// per-instance sample lists and the double-precision accumulators of
// `concurrent_instances` instances at once (at most n_instances count).
// The request must be valid.
std::uint64_t sif_assembly_memory_bytes(const SifAssemblyRequest& request, std::uint64_t concurrent_instances);

// Refuses (MemoryLimitExceeded, a std::bad_alloc) an assembly that needs
// more than `available_bytes`, before anything is allocated.
void check_sif_assembly_memory(const SifAssemblyRequest& request, std::uint64_t concurrent_instances,
                               std::uint64_t available_bytes);

// --- mesh sources ---------------------------------------------------------------------

struct MeshSifRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_materials = 0;
    std::int32_t n_excitation_bands = 0;
    std::int32_t n_emission_bands = 0;
    IntRequestArray material_slots;        // [element], -1 for an element that does not fluoresce
    FloatRequestArray phi_f;               // [element], in [0, 1]
    FloatRequestArray apar_top;            // [element, excitation], absorbed on the normal face
    FloatRequestArray apar_bottom;         // [element, excitation], absorbed on the reverse face
    FloatRequestArray forward_matrices;    // [material, emission, excitation]
    FloatRequestArray backward_matrices;   // [material, emission, excitation]
};

struct MeshSifResult {
    std::vector<float> normal_source;   // [element, emission band]
    std::vector<float> reverse_source;  // [element, emission band]
    ExecutionRecord execution;
};

std::uint64_t mesh_sif_apar_size(const MeshSifRequest& request);
std::uint64_t mesh_sif_eem_size(const MeshSifRequest& request);
std::uint64_t mesh_sif_source_size(const MeshSifRequest& request);

void validate_mesh_sif_request(const MeshSifRequest& request);

}  // namespace vorn
