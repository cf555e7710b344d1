// Bounds of the physical inputs of the microwave models and runs, beyond the
// signs their formulas need. Like the energy-balance bounds
// (core/capabilities/physical_bounds.h, whose temperature range these share),
// each lies far outside what nature gives, so that it refuses only mistakes:
// a value given in other units than the models read, or one no medium has.
//
//   frequency                      [1e7, 1e12] Hz  1.4 meant as GHz, or 435 as MHz,
//                                                  is refused
//   temperature of soil, wood,     [150, 400] K    25 meant as degrees Celsius is
//   vegetation and air                             refused
//   sand, clay, soil moisture      [0, 1]          fractions (volumetric for the
//                                                  moisture); 30 meant as per cent
//                                                  is refused
//   extinction coefficient         >= 0 m-1
//   single-scattering albedo       [0, 1]
//   atmospheric optical depth      >= 0
//   trunk radius and length        > 0 m
//
// Every refusal is std::invalid_argument "microwave input is outside its
// physical domain: <name> = <value> (<bound>)", e.g. "...: mw_soil_params[0,
// 7] = 22 (must be in [150, 400] K: temperatures are in K, not degrees
// Celsius)". NaN is outside every bound.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace vorn {

inline constexpr float kLowestMicrowaveFrequency = 1.0e7f;   // Hz
inline constexpr float kHighestMicrowaveFrequency = 1.0e12f;  // Hz

enum class MicrowaveBound {
    kFrequency,    // [1e7, 1e12] Hz
    kTemperature,  // [150, 400] K
    kFraction,     // [0, 1]
    kExtinction,   // >= 0 m-1
    kAlbedo,       // [0, 1]
    kDepth,        // optical depth >= 0
    kLength,       // > 0 m
};

// Refuses `value`, named `name` in the message, when it lies outside `bound`.
void check_microwave_input(const std::string& name, float value, MicrowaveBound bound);

// The values of a soil row a model reads, named "<name>[<i>]" (or
// "<name><i>]" when the name ends in ", ": a row of a table): sand, clay
// and moisture fractions and the two temperatures, among `indices`.
void check_microwave_soil_row(const float* soil, const std::string& name, std::initializer_list<std::size_t> indices);

// A vegetation row (eight values): extinction of H, V and of U and V,
// albedo, temperature. Its values are named from index `first` on (a row
// of a flat array).
void check_microwave_vegetation_row(const float* vegetation, const std::string& name, std::size_t first = 0);

// A trunk row: its temperature, and with `geometry` its radius and length.
void check_microwave_trunk_row(const float* trunk, const std::string& name, bool geometry, std::size_t first = 0);

// "<name>[<i>]", or "<name><i>]" for a name that ends in ", ".
std::string microwave_input_name(const std::string& name, std::size_t i);

}  // namespace vorn
