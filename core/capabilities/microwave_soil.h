// Microwave models of bare soil: dielectric permittivity of moist soil
// (three empirical models), smooth and rough-surface reflectivity, emitted
// brightness and the backscatter coefficients of a rough surface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/physics/microwave_surface.h"

namespace vorn {

// The models themselves are core/physics/microwave_surface.h, which the
// device programs share.
using physics::Permittivity;
using physics::SoilModelUse;
using physics::microwave_wavenumber;
using physics::select_soil_permittivity;
using physics::soil_effective_temperature;
using physics::soil_permittivity_dobson;
using physics::soil_permittivity_hallikainen;
using physics::soil_permittivity_mironov;

// Layout of the soil parameter vector.
enum SoilParameter : std::size_t {
    kSoilSand = 0,             // sand fraction
    kSoilClay = 1,             // clay fraction
    kSoilMoisture = 2,         // volumetric moisture m3/m3
    kSoilRoughnessH = 3,       // roughness parameter of the emission model
    kSoilRoughnessNV = 4,      // roughness exponent, V polarisation
    kSoilRoughnessNH = 5,      // roughness exponent, H polarisation
    kSoilMixingQ = 6,          // polarisation mixing
    kSoilSurfaceKelvin = 7,
    kSoilDeepKelvin = 8,
    kSoilModelSelector = 9,    // truncated toward zero: 0, 2 or any other
    kSoilRmsHeight = 10,       // m
    kSoilParameterCount = 12,
};

// Input checks shared by every microwave function; they throw
// std::invalid_argument. A frequency must be finite and positive, and in
// Hz (microwave_inputs.h). `indices` are the soil parameters a call reads:
// finite, and within their physical bounds (microwave_inputs.h), the
// vector named `name` in the message.
void check_microwave_frequency(float frequency);
void check_soil_parameters(const std::vector<float>& soil, std::initializer_list<std::size_t> indices,
                           const char* name = "parameters");
void check_cosines(const std::vector<float>& cosines);
// Throws when a computed row holds a value that is not finite.
void check_microwave_result(const std::vector<float>& result);

// The channels of a microwave image: passive 1 (the mean of H and V), 2 (H,
// V) or 4 (the modified Stokes vector); active 1 (total power) or 4 (HH, HV,
// VH, VV). Any other count would return channels no model fills.
void check_microwave_channels(std::int32_t n_channels, bool active);
// Each entry of an optical-to-microwave material map is -1 (none) or a row
// of the `materials` rows of the microwave material table.
void check_microwave_material_map(const std::vector<std::int32_t>& map, std::size_t materials);

// Per cosine [emitted H, emitted V, rough reflectivity H, rough reflectivity V],
// or with `active` [sigma HH, sigma HV, sigma VH, sigma VV]. Row-major N x 4.
std::vector<float> evaluate_microwave_soil(float frequency, const std::vector<float>& soil,
                                           const std::vector<float>& cosines, bool active);
// Per cosine the smooth-surface reflectivity [H, V]. Row-major N x 2.
std::vector<float> evaluate_microwave_soil_reflectivity(float frequency, const std::vector<float>& soil,
                                                        const std::vector<float>& cosines, bool allow_hallikainen);

}  // namespace vorn
