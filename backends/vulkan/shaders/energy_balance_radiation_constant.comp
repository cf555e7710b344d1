#version 460
// Absorbed shortwave per element and band of scenes whose materials take
// their closures straight from the spectral table (the tables say so; the body is shared).
#extension GL_GOOGLE_include_directive : require

#include "energy_balance_radiation_body.glsl"
