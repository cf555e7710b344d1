// How the native transport composes the radiance of a passive source from
// reflected sunlight, thermal emission and solar-induced fluorescence.
#pragma once

#include <cstdint>

namespace vorn {

enum class PassiveSourceMode : std::uint8_t { reflected_solar = 0, thermal = 1, sif = 2 };

// Modes 0..2; any other value is reserved (std::invalid_argument).
PassiveSourceMode parse_passive_source_mode(int mode);

const char* passive_source_mode_name(PassiveSourceMode mode);

// Every value is checked, used or not: finite and non-negative
// (std::invalid_argument). Single precision, as the transport computes it.
float passive_source_radiance(PassiveSourceMode mode, float reflected, float emitted, float sif);

}  // namespace vorn
