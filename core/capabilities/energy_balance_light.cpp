/*
 * Validates the sun and sky inputs of an energy-balance run, arrays first and sun direction last,
 * and stops at the first one that fails. The arrays share one per-value test, while the direction
 * is judged by its computed length alone.
 */
#include "core/capabilities/energy_balance_light.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"

namespace vorn {

namespace {

bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }

void check_non_negative_values(const float* values, std::uint64_t count, const char* name) {
    if (values != nullptr) check_buffer_bound(values, count, finite_non_negative, name, "finite and non-negative");
}

}  // namespace

void check_energy_balance_light(const float* sun_irradiance, std::uint64_t sun_count,
                                const float* sky_diffuse_radiance, std::uint64_t sky_count,
                                const float* sky_directional_table, std::uint64_t table_count, float sun_dir_x,
                                float sun_dir_y, float sun_dir_z) {
    check_non_negative_values(sun_irradiance, sun_count, "sun_irradiance");
    check_non_negative_values(sky_diffuse_radiance, sky_count, "sky_diffuse_radiance");
    check_non_negative_values(sky_directional_table, table_count, "sky_directional_table");
    // The length the runs divide by, computed as they compute it.
    const float length = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    // The negated test also catches a NaN length. Because the squares are single precision, a
    // component of 1e20 overflows to infinity and a vector of 1e-30 components underflows to 0, so
    // both are refused.
    if (!(length > 0.0f) || !std::isfinite(length)) {
        std::ostringstream os;
        os << "sun direction must be non-zero and finite (sun_dir_x, sun_dir_y, sun_dir_z), got (" << sun_dir_x
           << ", " << sun_dir_y << ", " << sun_dir_z << ")";
        throw std::invalid_argument(os.str());
    }
}

}  // namespace vorn
