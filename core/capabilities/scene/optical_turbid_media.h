// Optical turbid media: volumes of small leaves (or homogeneous absorbing and
// scattering media) bounded by closed meshes, and the map from material to
// medium that says which meshes bound which medium. Shared by every scene
// manager; the records are uploaded byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/physics/hd.h"
#include "core/physics/leaf_angle.h"

namespace vorn::scene {

enum MediumKind : std::int32_t { kMediumVegetation = 0, kMediumHomogeneous = 1 };

// One medium, 101 words (404 bytes).
struct OpticalTurbidMedium {
    float leaf_area_density;            // finite, >= 0; 0 for a homogeneous medium
    float leaf_characteristic_length;   // finite, >= 0; 0 for a homogeneous medium
    std::int32_t leaf_angle_type;       // LeafAngleDistribution 0..5
    std::int32_t orientation;           // 1 or -1: which side of the boundary normals is inside
    std::int32_t material_id;           // highest material mapped to this medium, -1 none
    float projection_g[physics::kProjectionZenithCount];  // G at view zenith 0..90 degrees
    std::int32_t medium_kind;           // MediumKind
    std::int32_t homogeneous_spectral_offset;
    float homogeneous_temperature;
    float extinction_majorant;
    float maximum_scattering;
};
static_assert(sizeof(OpticalTurbidMedium) == 404, "optical turbid medium is 101 words");
static_assert(offsetof(OpticalTurbidMedium, material_id) == 16 && offsetof(OpticalTurbidMedium, projection_g) == 20);
static_assert(offsetof(OpticalTurbidMedium, medium_kind) == 384);
static_assert(offsetof(OpticalTurbidMedium, homogeneous_spectral_offset) == 388);
static_assert(offsetof(OpticalTurbidMedium, homogeneous_temperature) == 392);
static_assert(offsetof(OpticalTurbidMedium, extinction_majorant) == 396);
static_assert(offsetof(OpticalTurbidMedium, maximum_scattering) == 400);

// Directional extinction of a medium for a direction with z component dz:
// the majorant of a homogeneous medium, else leaf area density times G.
VORN_HD inline float projection_lookup(const OpticalTurbidMedium& m, float dz) {
    if (m.medium_kind == kMediumHomogeneous) return m.extinction_majorant;
    return physics::projection_from_g_row(m.projection_g, m.leaf_area_density, dz);
}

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
