/*
 * Guards the inputs of the bare-soil models and evaluates those models over a list of cosines.
 * Both evaluators follow one path: they check the parameters they read, the frequency and the
 * cosines, choose a single permittivity for the whole call, fill one output row per cosine, and
 * pass the output through check_microwave_result before returning it. A bad input or a result that
 * is not finite therefore ends in std::invalid_argument, not in a partly filled vector. The checks
 * hold no state, and the trunk evaluators use several of them too.
 */
#include "core/capabilities/microwave_soil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/capabilities/microwave_inputs.h"
#include "core/physics/constants.h"
#include "core/physics/fresnel.h"

namespace vorn {
namespace {

float used_cosine(float c) { return physics::microwave_cosine(c); }

physics::FresnelPair fresnel(float cosine, Permittivity eps) { return physics::microwave_fresnel(cosine, eps); }

}  // namespace

void check_microwave_frequency(float frequency) {
    // Zero, negative, infinite and NaN frequencies get this general message. A positive value in
    // the wrong unit, such as 1.4, passes here and is refused below with the hint about Hz.
    if (!std::isfinite(frequency) || !(frequency > 0.0f)) {
        throw std::invalid_argument("microwave frequency must be finite and positive");
    }
    check_microwave_input("frequency", frequency, MicrowaveBound::kFrequency);
}

void check_soil_parameters(const std::vector<float>& soil, std::initializer_list<std::size_t> indices,
                           const char* name) {
    // The size is tested first because everything after it indexes the vector without looking at
    // its length.
    if (soil.size() < kSoilParameterCount) {
        throw std::invalid_argument("soil parameters must be a 1D array with 12 values");
    }
    // Only the listed entries must be finite, so a caller may leave NaN in one that its model does
    // not read.
    for (const std::size_t i : indices) {
        if (!std::isfinite(soil[i])) throw std::invalid_argument("soil parameters must be finite");
    }
    // Moisture is tested even when `indices` leaves it out. A value of -0.1 stops here with its
    // own message, while 30 goes on to the fraction bound.
    if (soil[kSoilMoisture] < 0.0f) throw std::invalid_argument("soil moisture must not be negative");
    check_microwave_soil_row(soil.data(), name, indices);
}

void check_cosines(const std::vector<float>& cosines) {
    for (const float c : cosines) {
        // Negative cosines pass, but nothing is clamped: a value that rounding has pushed just
        // above 1 is refused, so callers must clamp beforehand.
        if (!std::isfinite(c) || std::fabs(c) > 1.0f) {
            throw std::invalid_argument("cosines must be finite and within [-1, 1]");
        }
    }
}

void check_microwave_result(const std::vector<float>& result) {
    for (const float v : result) {
        if (!std::isfinite(v)) {
            throw std::invalid_argument("microwave model has no finite result for these parameters");
        }
    }
}

void check_microwave_channels(std::int32_t n_channels, bool active) {
    // Two channels exist for the passive run only.
    if (n_channels == 1 || n_channels == 4 || (!active && n_channels == 2)) return;
    throw std::invalid_argument(active ? "n_channels must be 1 (total power) or 4 (HH, HV, VH, VV) for the active "
                                         "run, got " + std::to_string(n_channels)
                                       : "n_channels must be 1 (total), 2 (H, V) or 4 (Stokes) for the passive run, "
                                         "got " + std::to_string(n_channels));
}

void check_microwave_material_map(const std::vector<std::int32_t>& map, std::size_t materials) {
    for (std::size_t i = 0; i < map.size(); ++i) {
        const std::int32_t m = map[i];
        // With 3 materials, -1, 0 and 2 pass, while 3 and -2 are refused. With no materials only
        // -1 passes. The first bad entry is the one named.
        if (m == -1 || (m >= 0 && static_cast<std::size_t>(m) < materials)) continue;
        throw std::invalid_argument("material_map[" + std::to_string(i) + "] = " + std::to_string(m) +
                                    " names no microwave material (the soil, vegetation and trunk rows hold " +
                                    std::to_string(materials) + "; -1 for none)");
    }
}

std::vector<float> evaluate_microwave_soil(float frequency, const std::vector<float>& soil,
                                           const std::vector<float>& cosines, bool active) {
    // The two lists differ in the roughness entries: the active run needs the RMS height, the
    // passive one the H, NV, NH and Q values. Each leaves the other's entries unchecked, so a
    // model that starts to read another entry needs it added here.
    if (active) {
        check_soil_parameters(soil, {kSoilSand, kSoilClay, kSoilMoisture, kSoilSurfaceKelvin, kSoilDeepKelvin,
                                     kSoilModelSelector, kSoilRmsHeight});
    } else {
        check_soil_parameters(soil, {kSoilSand, kSoilClay, kSoilMoisture, kSoilRoughnessH, kSoilRoughnessNV,
                                     kSoilRoughnessNH, kSoilMixingQ, kSoilSurfaceKelvin, kSoilDeepKelvin,
                                     kSoilModelSelector});
    }
    check_microwave_frequency(frequency);
    check_cosines(cosines);
    const float* p = soil.data();
    // The permittivity depends on the frequency and the soil but not on the cosine, so one value
    // serves every row.
    const Permittivity eps =
        select_soil_permittivity(frequency, p, active ? SoilModelUse::kActive : SoilModelUse::kPassive);
    std::vector<float> out(cosines.size() * 4);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const physics::MicrowaveRow row = active ? physics::soil_backscatter_row(frequency, p, eps, cosines[i])
                                                 : physics::soil_emission_row(p, eps, cosines[i]);
        // Row i starts at 4 * i, so the third cosine fills entries 8 to 11.
        std::copy(row.v, row.v + 4, out.data() + 4 * i);
    }
    check_microwave_result(out);
    return out;
}

std::vector<float> evaluate_microwave_soil_reflectivity(float frequency, const std::vector<float>& soil,
                                                        const std::vector<float>& cosines, bool allow_hallikainen) {
    check_soil_parameters(soil, {kSoilSand, kSoilClay, kSoilMoisture, kSoilSurfaceKelvin, kSoilModelSelector});
    check_microwave_frequency(frequency);
    check_cosines(cosines);
    // The flag changes only the use passed to the selection; the reflectivity loop below is the
    // same either way.
    const Permittivity eps = select_soil_permittivity(
        frequency, soil.data(),
        allow_hallikainen ? SoilModelUse::kReflectivityOrHallikainen : SoilModelUse::kSmoothReflectivity);
    std::vector<float> out(cosines.size() * 2);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const physics::FresnelPair r = fresnel(used_cosine(cosines[i]), eps);
        out[2 * i] = r.h;
        out[2 * i + 1] = r.v;
    }
    check_microwave_result(out);
    return out;
}

}  // namespace vorn
