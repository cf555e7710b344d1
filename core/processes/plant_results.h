// Results of the element-level plant processes. Each record owns its vectors
// (one value per element) and ends with the execution record of the backend
// that produced it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/execution_record.h"

namespace vorn {

struct PhysiologyResult {
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<std::uint8_t> converged;
    // Energy-balance mode only, else empty.
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    ExecutionRecord execution;
};

// Version of the per-element environment fingerprint.
inline constexpr std::uint32_t kPhotosynthesisFingerprintSchema = 2;

// 64-bit FNV-1a, byte by byte, over the schema version (4 bytes, little
// endian), the IEEE bit patterns of co2, pressure, oxygen, vapor_pressure and
// relative_humidity (4 bytes each, little endian), the element's formulation
// byte and its active byte. 0 and all ones have their lowest bit flipped.
std::uint64_t photosynthesis_environment_fingerprint(std::uint32_t schema_version, float co2, float pressure,
                                                     float oxygen, float vapor_pressure, float relative_humidity,
                                                     std::uint8_t formulation, std::uint8_t active);

struct PhotosynthesisProcessResult {
    std::uint32_t fingerprint_schema_version = kPhotosynthesisFingerprintSchema;
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<float> apar_total;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> apar_total_sunlit;
    std::vector<float> apar_total_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<std::uint8_t> formulation;
    std::vector<std::uint64_t> environment_fingerprint;
    ExecutionRecord execution;
};

struct AbsorbedParResult {
    std::vector<float> apar;
    std::vector<float> apar_total;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> apar_total_sunlit;
    std::vector<float> apar_total_shaded;
    ExecutionRecord execution;
};

}  // namespace vorn
