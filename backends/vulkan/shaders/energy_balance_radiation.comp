#version 460
// Absorbed shortwave per element and band of scenes whose materials take
// their closures resolved through their Property fields (textures and StateFields included).
#extension GL_GOOGLE_include_directive : require

#include "energy_balance_radiation_body.glsl"
