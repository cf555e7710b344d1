/*
 * Validates a passive source mode and picks the one radiance it stands for out of three inputs.
 * Thermal is the mode that rescales its input; the other two return theirs unchanged.
 */
#include "core/capabilities/passive_source.h"

#include <cmath>
#include <stdexcept>

namespace vorn {

PassiveSourceMode parse_passive_source_mode(int mode) {
    // The range is tested before the cast because the enum is stored in a uint8_t: 256 would
    // otherwise wrap to 0 and pass as reflected_solar.
    if (mode < 0 || mode > 2) throw std::invalid_argument("reserved passive source mode");
    return static_cast<PassiveSourceMode>(mode);
}

const char* passive_source_mode_name(PassiveSourceMode mode) {
    switch (mode) {
        case PassiveSourceMode::reflected_solar: return "reflected_solar";
        case PassiveSourceMode::thermal: return "thermal";
        case PassiveSourceMode::sif: return "sif";
    }
    return "";
}

float passive_source_radiance(PassiveSourceMode mode, float reflected, float emitted, float sif) {
    for (float v : {reflected, emitted, sif}) {
        if (!std::isfinite(v) || v < 0.0f) {
            throw std::invalid_argument("passive source values must be finite and non-negative");
        }
    }
    switch (mode) {
        case PassiveSourceMode::reflected_solar: return reflected;
        // Flux density of a Lambertian emitter to its radiance: divide by pi.
        case PassiveSourceMode::thermal: return emitted * 0.31830987f;
        case PassiveSourceMode::sif: return sif;
    }
    return 0.0f;
}

}  // namespace vorn
