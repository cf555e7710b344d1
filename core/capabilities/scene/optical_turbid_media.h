// Optical turbid media: volumes of small leaves (or homogeneous absorbing and
// scattering media) bounded by closed meshes, and the map from material to
// medium that says which meshes bound which medium. Shared by every scene
// manager; the records are uploaded byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/physics/leaf_angle.h"
#include "core/physics/turbid_medium.h"

namespace vorn::scene {

using physics::kMediumHomogeneous;
using physics::kMediumVegetation;
using physics::MediumKind;
using physics::OpticalTurbidMedium;
using physics::projection_lookup;

// The G-function table, [leaf angle type][view zenith degree], computed once
// per process on first use (thread-safe).
using GFunctionTable = float[physics::kLeafAngleTypeCount][physics::kProjectionZenithCount];
const GFunctionTable& g_function_table();

// A scene's media and its material-to-medium map (one entry per material
// when set: -1 or a medium index).
struct OpticalTurbidMediaTable {
    std::vector<OpticalTurbidMedium> media;
    std::vector<std::int32_t> material_medium_ids;

    // The medium of a material, -1 when none; materials beyond the end of the
    // map (added after the media were set) bound no medium.
    std::int32_t medium_of_material(std::int64_t material) const;

    // The record at `index`; std::out_of_range "invalid vector subscript"
    // for an index outside the records.
    const OpticalTurbidMedium& optical_turbid_medium_at(std::int64_t index) const;

    // Validates the five arrays against the material count and replaces media
    // and map together. A failure leaves both unchanged.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids, std::size_t material_count);

    // Turns an existing medium into a homogeneous one. std::out_of_range for
    // an unknown medium, std::invalid_argument for an invalid descriptor.
    void set_homogeneous_medium(std::int64_t medium_id, std::int32_t spectral_offset, float temperature,
                                float extinction_majorant, float maximum_scattering);

    void clear();
};

// The validation behind set_optical_turbid_media: builds the records and the
// map aside, changing nothing.
struct ValidatedTurbidMedia {
    std::vector<OpticalTurbidMedium> media;
    std::vector<std::int32_t> material_medium_ids;
};
ValidatedTurbidMedia validate_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                   const std::vector<std::int32_t>& leaf_angle_types,
                                                   const std::vector<std::int32_t>& orientations,
                                                   const std::vector<float>& leaf_characteristic_lengths,
                                                   const std::vector<std::int32_t>& material_medium_ids,
                                                   std::size_t material_count);

}  // namespace vorn::scene
