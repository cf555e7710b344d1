// Microwave models of bare soil: dielectric permittivity of moist soil
// (three empirical models), smooth and rough-surface reflectivity, emitted
// brightness and the backscatter coefficients of a rough surface.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace vorn {

// Complex relative permittivity re + i im, im >= 0.
struct Permittivity {
    float re;
    float im;
};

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

// Free-space wavenumber (rad/m) of a frequency in Hz.
float microwave_wavenumber(float frequency);

float soil_effective_temperature(const float* soil);
Permittivity soil_permittivity_mironov(float frequency, float clay, float moisture);
// Bulk density 1.28 g/cm3. Throws std::invalid_argument where the model has
// no real-valued result (a negative effective free-water loss).
Permittivity soil_permittivity_dobson(float frequency, float sand, float clay, float moisture, float kelvin);
Permittivity soil_permittivity_hallikainen(float frequency, float sand, float clay, float moisture);

// Which permittivity model a call uses for a selector value.
enum class SoilModelUse {
    kPassive,                   // 0 Mironov-type, else Dobson-type at the effective temperature
    kActive,                    // 0 Mironov-type, 2 Hallikainen-type, else Dobson-type at the effective temperature
    kSmoothReflectivity,        // 0 Mironov-type, else Dobson-type at the surface temperature
    kReflectivityOrHallikainen  // 0 Mironov-type, 2 Hallikainen-type, else Dobson-type at the surface temperature
};
Permittivity select_soil_permittivity(float frequency, const float* soil, SoilModelUse use);

// Input checks shared by every microwave function; they throw
// std::invalid_argument. `indices` are the soil parameters a call reads.
void check_microwave_frequency(float frequency);
void check_soil_parameters(const std::vector<float>& soil, std::initializer_list<std::size_t> indices);
void check_cosines(const std::vector<float>& cosines);
// Throws when a computed row holds a value that is not finite.
void check_microwave_result(const std::vector<float>& result);

// Per cosine [emitted H, emitted V, rough reflectivity H, rough reflectivity V],
// or with `active` [sigma HH, sigma HV, sigma VH, sigma VV]. Row-major N x 4.
std::vector<float> evaluate_microwave_soil(float frequency, const std::vector<float>& soil,
                                           const std::vector<float>& cosines, bool active);
// Per cosine the smooth-surface reflectivity [H, V]. Row-major N x 2.
std::vector<float> evaluate_microwave_soil_reflectivity(float frequency, const std::vector<float>& soil,
                                                        const std::vector<float>& cosines, bool allow_hallikainen);

}  // namespace vorn
