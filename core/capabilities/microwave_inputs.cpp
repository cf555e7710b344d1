/*
 * Tests single values against the physical range of their kind and throws a named message for the
 * first one outside it. The row checkers choose which entries of a parameter row to test and under
 * which kind, build each entry's name with microwave_input_name, and pass both to
 * check_microwave_input. That function asks within for the verdict and takes the reason from
 * bound_text, so the two switches must cover the same kinds and state the same limits. Rows arrive
 * as bare pointers with no length, so the caller must have made sure that they are long enough.
 */
#include "core/capabilities/microwave_inputs.h"

#include <cmath>
#include <stdexcept>

#include "core/capabilities/microwave_soil.h"
#include "core/capabilities/microwave_trunk.h"
#include "core/capabilities/physical_bounds.h"

namespace vorn {
namespace {

// NaN fails these comparisons, so it is refused without a test of its own. The kinds with no upper
// limit need isfinite as well, since infinity would satisfy the comparison alone.
bool within(MicrowaveBound bound, float v) {
    switch (bound) {
        case MicrowaveBound::kFrequency: return v >= kLowestMicrowaveFrequency && v <= kHighestMicrowaveFrequency;
        case MicrowaveBound::kTemperature: return physical_bounds::is_surface_temperature(v);
        case MicrowaveBound::kFraction:
        case MicrowaveBound::kAlbedo: return v >= 0.0f && v <= 1.0f;
        case MicrowaveBound::kExtinction:
        case MicrowaveBound::kDepth: return v >= 0.0f && std::isfinite(v);
        case MicrowaveBound::kLength: return v > 0.0f && std::isfinite(v);
    }
    // A kind without a case above would refuse every value.
    return false;
}

const char* bound_text(MicrowaveBound bound) {
    switch (bound) {
        case MicrowaveBound::kFrequency: return "must be in [1e+07, 1e+12] Hz: frequencies are in Hz, not GHz or MHz";
        case MicrowaveBound::kTemperature:
            return "must be in [150, 400] K: temperatures are in K, not degrees Celsius";
        case MicrowaveBound::kFraction: return "must be in [0, 1]: fractions, not per cent";
        case MicrowaveBound::kExtinction: return "must be a finite extinction coefficient >= 0 m-1";
        case MicrowaveBound::kAlbedo: return "must be in [0, 1]";
        case MicrowaveBound::kDepth: return "must be a finite optical depth >= 0";
        case MicrowaveBound::kLength: return "must be a finite length > 0 m";
    }
    return "";
}

}  // namespace

std::string microwave_input_name(const std::string& name, std::size_t i) {
    // A name ending in ", " is an open table row: "mw_soil_params[0, " with 7 becomes
    // "mw_soil_params[0, 7]", while "parameters" becomes "parameters[7]".
    const bool row = name.size() >= 2 && name.compare(name.size() - 2, 2, ", ") == 0;
    return row ? name + std::to_string(i) + "]" : name + "[" + std::to_string(i) + "]";
}

void check_microwave_input(const std::string& name, float value, MicrowaveBound bound) {
    if (within(bound, value)) return;
    throw std::invalid_argument("microwave input is outside its physical domain: " + name + " = " +
                                physical_bounds::float_text(value) + " (" + bound_text(bound) + ")");
}

void check_microwave_soil_row(const float* soil, const std::string& name, std::initializer_list<std::size_t> indices) {
    // Other indices, such as the roughness values or the model selector, pass through untested.
    // With several bad values, the order of the indices decides which one is reported.
    for (const std::size_t i : indices) {
        if (i == kSoilSand || i == kSoilClay || i == kSoilMoisture) {
            check_microwave_input(microwave_input_name(name, i), soil[i], MicrowaveBound::kFraction);
        } else if (i == kSoilSurfaceKelvin || i == kSoilDeepKelvin) {
            check_microwave_input(microwave_input_name(name, i), soil[i], MicrowaveBound::kTemperature);
        }
    }
}

void check_microwave_vegetation_row(const float* vegetation, const std::string& name, std::size_t first) {
    // Entries 3, 4 and 5 are not tested.
    const struct {
        std::size_t index;
        MicrowaveBound bound;
    } values[] = {{0, MicrowaveBound::kExtinction},
                  {1, MicrowaveBound::kAlbedo},
                  {2, MicrowaveBound::kTemperature},
                  {6, MicrowaveBound::kExtinction},
                  {7, MicrowaveBound::kExtinction}};
    // The pointer already stands at the row's start, so `first` shifts only the reported index:
    // with first = 8, a bad vegetation[1] is named [9].
    for (const auto& v : values)
        check_microwave_input(microwave_input_name(name, first + v.index), vegetation[v.index], v.bound);
}

void check_microwave_trunk_row(const float* trunk, const std::string& name, bool geometry, std::size_t first) {
    // Without `geometry` the radius and length are not read, so a caller that needs only the
    // temperature may leave them unset.
    if (geometry) {
        for (const std::size_t i : {kTrunkRadius, kTrunkLength})
            check_microwave_input(microwave_input_name(name, first + i), trunk[i], MicrowaveBound::kLength);
    }
    check_microwave_input(microwave_input_name(name, first + kTrunkKelvin), trunk[kTrunkKelvin],
                          MicrowaveBound::kTemperature);
}

}  // namespace vorn
