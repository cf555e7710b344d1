// Bounds of the physical inputs that the leaf model, the leaf and soil energy
// balances and the light sources read, beyond the signs their formulas need
// (the microwave models share the temperature bound: microwave_inputs.h).
// Each bound lies far outside what nature gives, so that it refuses only
// mistakes: a temperature in degrees Celsius read as kelvin, or a finite value
// so large that a result of the model (a product, a square, a fourth power in
// float32) would overflow to inf or NaN.
//
//   temperature of air, leaf or soil   [150, 400] K   the coldest air on Earth
//                                                     is ~184 K, no leaf or sunlit
//                                                     soil passes 360 K; 25 meant
//                                                     as degrees Celsius is refused
//   light (irradiance, radiance,       <= 1e6         W m-2 (sr-1) or umol m-2 s-1:
//   absorbed energy or photons)                       ~700 times the solar constant,
//                                                     ~400 times full-sun PAR
//   photosynthetic capacity            <= 1e4         umol m-2 s-1 (Vcmax25, Jmax25,
//   (and dark respiration)                            Rd25; leaves measure < 400)
//   Ball-Berry slope                   <= 1e3         dimensionless (leaves: 2 to 20)
//   Ball-Berry intercept               <= 100         mol m-2 s-1 (leaves: < 1)
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vorn::physical_bounds {

inline constexpr float kColdestKelvin = 150.0f;
inline constexpr float kHottestKelvin = 400.0f;
inline constexpr float kBrightestLight = 1.0e6f;
inline constexpr float kLargestCapacity = 1.0e4f;
inline constexpr float kSteepestBallBerrySlope = 1.0e3f;
inline constexpr float kLargestBallBerryIntercept = 100.0f;

// The fewest digits that read back as v: 1.5 and 0.1 as written, a value
// just above 1 not as "1".
inline std::string float_text(float v) {
    char text[32];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(text, nullptr) == v) break;
    }
    return text;
}

inline bool is_surface_temperature(float kelvin) {
    return std::isfinite(kelvin) && kelvin >= kColdestKelvin && kelvin <= kHottestKelvin;
}

// Why `kelvin` is no temperature of air, leaf or soil, e.g.
// "25 K is below 150 K: temperatures are in K, not degrees Celsius";
// empty when it is one.
inline std::string surface_temperature_fault(float kelvin) {
    if (is_surface_temperature(kelvin)) return {};
    if (kelvin < kColdestKelvin)
        return float_text(kelvin) + " K is below 150 K: temperatures are in K, not degrees Celsius";
    return float_text(kelvin) + " K is outside [150, 400] K, the temperatures of air, leaves and soil";
}

// Why `value` is past `bound`, naming the unit, e.g.
// "1.8e+19 is above 1e+06 W m-2, far beyond any sun"; empty when it is not.
inline std::string above_bound_fault(float value, float bound, const char* unit, const char* beyond) {
    if (!(value > bound)) return {};
    return float_text(value) + " is above " + float_text(bound) + " " + unit + ", " + beyond;
}

// Why `value` is no light: above the brightest light, in `unit`.
inline std::string light_fault(float value, const char* unit) {
    return above_bound_fault(value, kBrightestLight, unit, "far beyond any sun");
}

// std::invalid_argument "<message>: <name> = <fault>" when there is a fault:
// the usual refusal of the input, then which value and why.
inline void refuse_fault(const std::string& fault, const char* message, const std::string& name) {
    if (!fault.empty()) throw std::invalid_argument(std::string(message) + ": " + name + " = " + fault);
}

// The first of a leaf's photosynthesis parameters past any leaf's, as
// "<name><where> = <why>" (where e.g. "[3]"), or empty.
inline std::string leaf_parameter_fault(float vcmax25, float jmax25, float rd25, float ball_berry_slope,
                                        float ball_berry_intercept, const std::string& where = {}) {
    const struct {
        const char* name;
        float value, bound;
        const char* unit;
    } parameters[] = {
        {"vcmax25", vcmax25, kLargestCapacity, "umol m-2 s-1"},
        {"jmax25", jmax25, kLargestCapacity, "umol m-2 s-1"},
        {"rd25", rd25, kLargestCapacity, "umol m-2 s-1"},
        {"ball_berry_slope", ball_berry_slope, kSteepestBallBerrySlope, "(dimensionless)"},
        {"ball_berry_intercept", ball_berry_intercept, kLargestBallBerryIntercept, "mol m-2 s-1"},
    };
    for (const auto& p : parameters) {
        const std::string fault = above_bound_fault(p.value, p.bound, p.unit, "beyond any leaf");
        if (!fault.empty()) return p.name + where + " = " + fault;
    }
    return {};
}

// std::invalid_argument "<message>: <fault>" when there is a fault.
inline void refuse_named_fault(const std::string& fault, const char* message) {
    if (!fault.empty()) throw std::invalid_argument(std::string(message) + ": " + fault);
}

inline std::string indexed(const char* name, std::uint64_t i) {
    return std::string(name) + "[" + std::to_string(i) + "]";
}

}  // namespace vorn::physical_bounds
