#version 460
// Backward radiance image of scenes with homogeneous media (fog, water, smoke)
// bounded by closed surfaces, beside turbid leaf media or not, over surfaces
// of every Field profile. The build gives it two entry points, one for scenes
// with leaf media and one without; both run this path.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#define VORN_MEDIA
#define VORN_HOMOGENEOUS_MEDIA
#include "backward_optical_body.glsl"
