// Host side of the Turbid collision sources: the error of a leaf collision
// whose resident field source cannot be read (a code of
// turbid_collision_source.h), raised alike by every module's backward run.
#pragma once

#include <stdexcept>

#include "core/transport/turbid_collision_source.h"

namespace vorn::transport {

[[noreturn]] inline void raise_turbid_collision_source_error(uint32_t error) {
    switch (error) {
        case kTurbidSourceIncompatible:
            throw std::invalid_argument("Turbid collision has no compatible resident spectral source");
        case kTurbidSourceNoTransportPart:
            throw std::invalid_argument("Turbid spectral collision has no authoritative transport part");
        case kTurbidSourceNoFieldOwner:
            throw std::invalid_argument("Turbid spectral collision owner has no resident field owner");
        case kTurbidSourceNoOrientation:
            throw std::invalid_argument("Turbid spectral field has no populated orientation");
        case kTurbidSourceZeroNormal:
            throw std::invalid_argument("Turbid spectral lookup normal must be non-zero");
        default:
            throw std::runtime_error("Turbid resident spectral source is unavailable");
    }
}

}  // namespace vorn::transport
