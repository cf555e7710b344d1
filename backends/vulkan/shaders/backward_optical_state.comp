#version 460
// Backward radiance image of scenes whose properties include published process StateFields.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "backward_optical_body.glsl"
