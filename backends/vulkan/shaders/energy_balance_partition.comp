#version 460
// Absorbed shortwave per element and band, with the absorption partition of
// each element's material weighting a second set of sums; through the
// scene's optical media where it has any.
#extension GL_GOOGLE_include_directive : require

#define VORN_ENERGY_BALANCE_MEDIA
#define VORN_PARTITION
#include "energy_balance_radiation_body.glsl"
