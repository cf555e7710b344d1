// Turbid field values on the device: the bins of a resident field and its
// spectral observation sources assembled from the resident domain samples
// and state values, and one lookup in a resident field.
//
// The host plans the octree (cells, owner bounds); the device sorts the
// samples by (leaf cell, orientation bin), reduces each bin's run of
// samples, and rolls the bins up level by level into the ancestors. Every
// device step of a call is checked with its own label (check_field_step);
// the scratch arrays of a call are freed however it ends.
#pragma once

#include <cstdint>
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "core/turbid/domain.h"
#include "core/turbid/field.h"
#include "core/turbid/field_device_records.h"
#include "core/turbid/field_lookup.h"

namespace vorn::optix {

// A CUDA status other than success becomes the runtime error
// "CUDA Turbid field: " + step + " failed: " + the runtime's text.
void check_field_step(platform::CudaStatus status, const char* step);

// What the lookup kernel writes: populated 0 when neither the matched cell
// nor any ancestor holds data in the normal's bin.
struct DeviceLookup {
    float value;
    std::uint32_t matched_depth;
    std::uint32_t fallback_depth;
    std::uint32_t populated;
};
static_assert(sizeof(DeviceLookup) == 16, "DeviceLookup layout");

// Both assemblies add what they ran to `counts` when given: one key
// generation and one sort, and the reduction and roll-up launches that fill
// the values.
//
// Fills the cell_count x 32 bins from the samples' values: `state_values`
// is the block-major image of kernels/turbid_state.h over `sample_count`
// samples, `owner_offsets` the domain's owner_count + 1 sample offsets.
void assemble_turbid_field(const TurbidLeafAreaSample* samples, const float* state_values,
                           const std::uint64_t* owner_offsets, const DeviceTurbidFieldCell* cells,
                           const DeviceTurbidFieldBounds* bounds, DeviceTurbidFieldBin* bins,
                           std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
                           const TurbidFieldChannels& channels, TurbidFieldDeviceCounts* counts = nullptr);

// A field's spectral source as the device assembly reads it: kind 1
// thermal (emissivity one value or one per wavelength), 2 fluorescence
// (matrices [emission][excitation], yield override -1 for the state's).
struct TurbidObservationSource {
    std::uint8_t kind = 0;
    std::vector<float> wavelengths;
    std::vector<float> emissivity;
    std::vector<float> excitation_wavelengths;
    std::vector<float> forward;
    std::vector<float> backward;
    float static_yield_override = -1;
};

// Fills the front and back sources (cell_count x 32 x wavelengths floats
// each) after assemble_turbid_field filled `bins`, whose weights the
// roll-up reads. A fluorescence source reads the state's direct and
// diffuse spectra (three planes of sample_count x spectrum_bands each).
void assemble_turbid_observation_spectra(const TurbidLeafAreaSample* samples, const float* state_values,
                                         const float* direct_spectrum, const float* diffuse_spectrum,
                                         std::uint32_t spectrum_bands, const std::uint64_t* owner_offsets,
                                         const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                                         const DeviceTurbidFieldBin* bins, float* front_source, float* back_source,
                                         std::uint32_t sample_count, std::uint32_t owner_count,
                                         std::uint32_t cell_count, const TurbidObservationSource& source,
                                         TurbidFieldDeviceCounts* counts = nullptr);

// One lookup of `channel` at a point and a leaf normal (non-zero) in owner
// `owner_index`'s tree; a point and normal that reach no populated bin is
// the invalid-argument error of the host lookup.
TurbidFieldLookup lookup_turbid_field_device(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                                             const DeviceTurbidFieldBin* bins, std::uint32_t owner_count,
                                             std::uint32_t cell_count, std::uint32_t owner_index,
                                             const float position[3], const float normal[3],
                                             TurbidFieldChannel channel);

}  // namespace vorn::optix
