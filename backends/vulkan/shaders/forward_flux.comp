#version 460
// Forward photon flux maps and absorbed radiation of scenes whose materials
// resolve through their Property fields (textures and StateFields included).
#extension GL_GOOGLE_include_directive : require

#include "forward_flux_body.glsl"
