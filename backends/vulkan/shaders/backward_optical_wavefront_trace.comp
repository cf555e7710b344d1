#version 460
// Wavefront trace stage for scenes with any built-in surface.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "backward_optical_wavefront_trace.glsl"
