#version 460
// Backward radiance image of reflected sunlight and sky light for scenes with sampled property
// textures.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "backward_optical_body.glsl"
