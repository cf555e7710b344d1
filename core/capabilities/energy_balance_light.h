// The light an energy-balance run is given, checked the same way by every
// module before any work: a negative or non-finite irradiance or radiance
// would come back as negative or NaN absorption, and a zero or non-finite
// direction would drop the sun without a word.
#pragma once

#include <cstdint>

namespace vorn {

// sun_irradiance (W m-2 per band, on a plane normal to the beam),
// sky_diffuse_radiance (W m-2 sr-1 per band) and sky_directional_table
// (W m-2 sr-1, 16 x 32 per band): every value finite and >= 0; a null
// pointer or a zero count is an absent array. The direction towards the sun
// (any length): finite and non-zero. Throws std::invalid_argument naming the
// argument and the bound; changes nothing.
void check_energy_balance_light(const float* sun_irradiance, std::uint64_t sun_count,
                                const float* sky_diffuse_radiance, std::uint64_t sky_count,
                                const float* sky_directional_table, std::uint64_t table_count, float sun_dir_x,
                                float sun_dir_y, float sun_dir_z);

}  // namespace vorn
