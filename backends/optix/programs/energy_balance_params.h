// The energy-balance and leaf radiative-transfer runs' own fields of the
// 1824-byte launch parameters (after the scene block), read by the programs
// of "energy_balance_radiation" and its mesh variants, written by the runs;
// every byte not named is 0 and the run header stays 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string.h>

#include "core/capabilities/scene/launch_block.h"
#include "core/physics/hd.h"

namespace vorn::optix {

inline constexpr std::size_t kRunFieldsOffset = offsetof(scene::LaunchParams, run_fields);

// Single band and multiband, at byte 1368.
inline constexpr std::size_t kElementFieldsOffset = 1368;
struct ElementRunFields {
    std::int32_t band_type;  // single band: the band kind (1 longwave, 0 shortwave with the sun, else without)
    std::int32_t n_samples;
    float sun_irradiance;  // single band
    float sky_diffuse_radiance;
    float sky_lw_radiance;
    float sun_dir[3];
    std::uint64_t top;         // single band: float32 per primitive
    std::uint64_t bottom;      // with two faces, else 0
    std::uint64_t sw_albedos;  // one per primitive, or 0
    std::uint8_t zero0[52];
    // Multiband (bands x primitives, band-major, unless said otherwise).
    std::int32_t n_bands;
    std::uint64_t sun;            // per band
    std::uint64_t sky;            // per band
    std::uint64_t sky_table;      // 512 per band, or 0
    std::uint64_t mb_top;
    std::uint64_t mb_bottom;      // with two faces, else 0
    std::uint64_t direct_top;
    std::uint64_t direct_bottom;  // with two faces, else 0
    std::uint64_t sunlit;         // per primitive
    std::uint64_t partitioned_top;  // the four: when partitioning, else 0
    std::uint64_t partitioned_bottom;
    std::uint64_t partitioned_direct_top;
    std::uint64_t partitioned_direct_bottom;
    std::uint64_t mb_sw_albedos;  // or 0
    std::uint64_t sw_reflectance;  // the three split optics, or 0
    std::uint64_t sw_back_reflectance;
    std::uint64_t sw_transmittance;
    std::int32_t max_depth;
    std::int32_t band_offset;  // the first band's index within the scene's bands
};
#define VORN_ELEMENT_AT(field, at) (kElementFieldsOffset + offsetof(ElementRunFields, field) == (at))
static_assert(VORN_ELEMENT_AT(n_samples, 1372) && VORN_ELEMENT_AT(sky_lw_radiance, 1384) &&
                  VORN_ELEMENT_AT(sun_dir, 1388) && VORN_ELEMENT_AT(top, 1400) && VORN_ELEMENT_AT(bottom, 1408) &&
                  VORN_ELEMENT_AT(sw_albedos, 1416) && VORN_ELEMENT_AT(n_bands, 1476) && VORN_ELEMENT_AT(sun, 1480) &&
                  VORN_ELEMENT_AT(sky_table, 1496) && VORN_ELEMENT_AT(mb_top, 1504) &&
                  VORN_ELEMENT_AT(direct_bottom, 1528) && VORN_ELEMENT_AT(sunlit, 1536) &&
                  VORN_ELEMENT_AT(partitioned_top, 1544) && VORN_ELEMENT_AT(partitioned_direct_bottom, 1568) &&
                  VORN_ELEMENT_AT(mb_sw_albedos, 1576) && VORN_ELEMENT_AT(sw_transmittance, 1600) &&
                  VORN_ELEMENT_AT(max_depth, 1608) && VORN_ELEMENT_AT(band_offset, 1612),
              "element run field offsets");
#undef VORN_ELEMENT_AT

// At most this many bands per multiband launch: a sample's per-band sums
// live in the program's local memory.
inline constexpr std::int32_t kElementLaunchBands = 64;

// Leaf radiative transfer, at byte 1616; besides these the band count at
// 948, the folded seed at 1024 and the sun direction at 1388.
inline constexpr std::size_t kLeafBandsOffset = 948;
inline constexpr std::size_t kLeafSeedOffset = 1024;
inline constexpr std::size_t kLeafSunOffset = 1388;
inline constexpr std::size_t kLeafFieldsOffset = 1616;
struct LeafRunFields {
    std::uint64_t positions;  // float32 x 3 per sample
    std::uint64_t normals;
    std::uint64_t medium_ids;    // int32 per sample
    std::uint64_t instance_ids;  // int32 per sample, every byte 0xFF when none were given
    std::uint64_t active_offsets;  // samples + 1
    std::uint64_t active_medium_ids;
    std::uint64_t active_instance_ids;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t rays_per_sample;
    std::int32_t max_depth;
    std::uint64_t sun;  // per band
    std::uint64_t sky;
    std::uint64_t sky_table;  // 512 per band, or 0
    std::uint64_t medium_reflectance;  // media x bands
    std::uint64_t medium_back_reflectance;
    std::uint64_t medium_transmittance;
    std::uint64_t top;  // bands x samples, band-major
    std::uint64_t bottom;
    std::uint64_t direct_top;
    std::uint64_t direct_bottom;
    std::uint64_t sunlit;  // per sample
    std::uint8_t thermal_mode;
    std::uint8_t zero0[7];
    std::uint64_t instance_lw_radiance;  // per instance, or 0
    std::uint64_t instance_emissivity;
    std::uint64_t medium_optics_given;  // uint8 per medium, or 0: every medium from the tables
    // The rays' hemisphere sums (bands x samples, band-major): float64 sums
    // of the upper and lower walks' radiance, then the float32 absorptances
    // of the upper and lower face; the run's finishing kernel turns them
    // into "tvl top" and "tvl bot" as the CPU module weights its sums.
    std::uint64_t ray_sums;
};
#define VORN_LEAF_AT(field, at) (kLeafFieldsOffset + offsetof(LeafRunFields, field) == (at))
static_assert(VORN_LEAF_AT(n_samples, 1672) && VORN_LEAF_AT(max_depth, 1684) && VORN_LEAF_AT(sun, 1688) &&
                  VORN_LEAF_AT(medium_transmittance, 1728) && VORN_LEAF_AT(top, 1736) &&
                  VORN_LEAF_AT(sunlit, 1768) && VORN_LEAF_AT(thermal_mode, 1776) &&
                  VORN_LEAF_AT(instance_lw_radiance, 1784) && VORN_LEAF_AT(instance_emissivity, 1792) &&
                  VORN_LEAF_AT(medium_optics_given, 1800) && VORN_LEAF_AT(ray_sums, 1808) &&
                  kLeafFieldsOffset + sizeof(LeafRunFields) <= sizeof(scene::LaunchParams),
              "leaf run field offsets");
#undef VORN_LEAF_AT

// The ray sums of a leaf run of `values` band-sample pairs at `address`:
// 24 bytes per pair (two float64 sums, two float32 absorptances).
struct LeafRaySums {
    double* top;
    double* bottom;
    float* front;
    float* back;
};
inline constexpr std::size_t kLeafRaySumBytes = 2 * sizeof(double) + 2 * sizeof(float);
VORN_HD inline LeafRaySums leaf_ray_sums(std::uint64_t address, std::int64_t values) {
    double* sums = reinterpret_cast<double*>(static_cast<std::uintptr_t>(address));
    float* absorptance = reinterpret_cast<float*>(sums + 2 * values);
    return {sums, sums + values, absorptance, absorptance + values};
}

// The launch seed of a 64-bit run seed: its halves combined by exclusive
// or, bit 31 cleared.
inline constexpr std::int32_t fold_leaf_seed(std::uint64_t seed) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(seed) ^ static_cast<std::uint32_t>(seed >> 32)) &
                                     0x7FFFFFFFu);
}

// Copies out of and into the parameter block at absolute byte offsets.
template <class T>
VORN_HD inline T load_param(const scene::LaunchParams& p, std::size_t at) {
    T v;
    memcpy(&v, reinterpret_cast<const unsigned char*>(&p) + at, sizeof v);
    return v;
}
template <class T>
inline void store_param(scene::LaunchParams& p, std::size_t at, const T& v) {
    memcpy(reinterpret_cast<unsigned char*>(&p) + at, &v, sizeof v);
}

}  // namespace vorn::optix
