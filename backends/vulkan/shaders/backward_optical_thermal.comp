#version 460
// Backward radiance image of thermal emission and reflected sky for scenes whose materials resolve
// through their Property fields.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "backward_optical_body.glsl"
