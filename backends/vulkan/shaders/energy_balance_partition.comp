#version 460
// Absorbed shortwave per element and band of scenes whose materials take
// their the absorption partition of each element's material weighting a second set of sums.
#extension GL_GOOGLE_include_directive : require

#define VORN_PARTITION
#include "energy_balance_radiation_body.glsl"
