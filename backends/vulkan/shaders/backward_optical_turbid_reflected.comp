#version 460
// Backward radiance image of scenes with turbid leaf media (vegetation as
// leaf-area density within closed hulls) over surfaces of every Field profile.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#define VORN_MEDIA
#include "backward_optical_body.glsl"
