#version 460
// Absorbed shortwave per element and band of scenes whose materials take
// their closures resolved through their Property fields (textures and
// StateFields included), or that hold optical media, which the paths and sun
// beams pass through.
#extension GL_GOOGLE_include_directive : require

#define VORN_ENERGY_BALANCE_MEDIA
#include "energy_balance_radiation_body.glsl"
