/*
 * Hashes the environment inputs of one element into a 64-bit fingerprint, fed in a fixed order
 * that is part of the result: swapping two add calls changes it, and 0.0f and -0.0f count as
 * different inputs.
 */
#include "core/processes/plant_results.h"

#include "core/turbid/content_hash.h"

namespace vorn {

std::uint64_t photosynthesis_environment_fingerprint(std::uint32_t schema_version, float co2, float pressure,
                                                     float oxygen, float vapor_pressure, float relative_humidity,
                                                     std::uint8_t formulation, std::uint8_t active) {
    TurbidContentHash h(kFnvOffsetBasis);
    h.add_u32(schema_version);
    h.add_f32(co2);
    h.add_f32(pressure);
    h.add_f32(oxygen);
    h.add_f32(vapor_pressure);
    h.add_f32(relative_humidity);
    h.add_byte(formulation);
    h.add_byte(active);
    return fingerprint_value(h.value());
}

}  // namespace vorn
