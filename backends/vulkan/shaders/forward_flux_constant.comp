#version 460
// Forward photon flux maps and absorbed radiation of scenes whose materials
// take their closures straight from the spectral table (no Property-field
// textures or StateFields); the tables say so, the body is shared.
#extension GL_GOOGLE_include_directive : require

#include "forward_flux_body.glsl"
