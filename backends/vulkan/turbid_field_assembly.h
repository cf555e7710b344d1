// A Turbid field built on the Vulkan device by its field commit: the octree
// and its bins from the resident domain and state (the pinned
// turbid_field_assemble.spv, one submission), checked and returned as the
// host's cell records, and the thermal or fluorescence source of every
// cell, bin and band (the pinned turbid_observation_source.spv). Both run
// on buffers the commit has made, before anything is installed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/turbid/field_cell.h"

namespace vorn::vulkan {

class Buffer;
class VulkanContext;

// What the device built, in the host's form: every owner's used cells (in
// owner order, each owner's from its root; of each bin its weight alone, the
// sums stay on the device), the owners' cell offsets (O + 1, from 0) and
// root cells, and the build's invocation counts.
struct TurbidFieldAssembly {
    std::vector<TurbidFieldCell> cells;
    std::vector<std::uint64_t> owner_cell_offsets;
    std::vector<std::uint32_t> owner_root_cells;
    std::uint32_t cell_capacity = 0;
    std::uint64_t classify_invocation_count = 0, scan_invocation_count = 0, fill_invocation_count = 0;
};

struct TurbidFieldAssemblyInputs {
    const Buffer& samples;        // the domain's resident TurbidLeafAreaSample records
    const Buffer& state;          // the source state's resident values
    const Buffer& owner_offsets;  // the domain's resident owner offsets
    Buffer& cells;                // C cell records
    Buffer& bounds;               // O owner bounds
    Buffer& bins;                 // 32 C bins
    Buffer& owner_table;          // O ranges, zeroed by the caller
    const std::vector<std::uint64_t>& sample_offsets;  // the pool's owner offsets, O + 1
    std::uint32_t sample_count = 0;  // S
    std::uint32_t owner_count = 0;   // O
    std::uint32_t capacity = 0;      // C
    std::uint32_t leaf_sample_cap = 0;
    std::uint8_t channels[3] = {0, 0, 0};  // source, direct, diffuse
};

// The device's tree needs more cells than the capacity: std::invalid_argument
// "Vulkan Turbid field hard budget cannot hold adaptive topology", with the
// cells the tree needs.
struct TurbidFieldCapacityExceeded : std::invalid_argument {
    explicit TurbidFieldCapacityExceeded(std::uint64_t needed)
        : std::invalid_argument("Vulkan Turbid field hard budget cannot hold adaptive topology"), cells(needed) {}
    std::uint64_t cells;
};

// Runs the assembly and reads back its status, owner ranges and, of the
// used cells only, their records and bin weights: what is read grows with
// the tree, not with the capacity. Refuses what the device reports
// (std::invalid_argument for the depth, TurbidFieldCapacityExceeded for the
// budget, std::runtime_error for counts past the capacity
// and malformed ranges, cells or parents); the inputs' own shape first
// (std::invalid_argument, std::overflow_error). The pinned file at `path`
// is read and checked on every call.
TurbidFieldAssembly assemble_turbid_field(VulkanContext& context, const std::string& path,
                                          const TurbidFieldAssemblyInputs& inputs);

struct TurbidObservationSourceInputs {
    const Buffer& samples;
    const Buffer& state;
    const Buffer& direct_spectrum;   // the state's, or its values where it has none
    const Buffer& diffuse_spectrum;
    const Buffer& owner_offsets;
    const Buffer& cells;
    const Buffer& bounds;
    const Buffer& bins;
    Buffer& front;  // C x 32 x B
    Buffer& back;
    std::uint32_t sample_count = 0;  // S
    std::uint32_t cells_used = 0;    // U
    std::uint8_t kind = 0;           // 1 thermal, 2 fluorescence
    const std::vector<float>& wavelengths;             // B
    const std::vector<float>& emissivity;              // thermal: 1 or B
    const std::vector<float>& excitation_wavelengths;  // fluorescence: E
    const std::vector<float>& first_matrix;            // fluorescence: B x E
    const std::vector<float>& second_matrix;
    float static_yield_override = -1.0f;
};

// Fills the front and back sources of every used cell, bin and band.
// Refuses malformed inputs before any device work (std::invalid_argument
// "invalid Vulkan Turbid observation source", "invalid Vulkan thermal
// emissivity", "invalid Vulkan SIF source matrices"; std::overflow_error for
// a dispatch past 32 bits).
void assemble_turbid_observation_source(VulkanContext& context, const std::string& path,
                                        const TurbidObservationSourceInputs& inputs);

}  // namespace vorn::vulkan
