#version 460
// Wavefront trace stage for scenes whose every material is Lambertian or a
// diffuse transmitter: the other surface models are not compiled in.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#define VORN_DIFFUSE_SURFACES_ONLY
#include "backward_optical_wavefront_trace.glsl"
