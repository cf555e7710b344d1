#version 460
// LiDAR waveforms and first returns (the push constants say which) through
// optical media, for scenes whose materials read the spectral table directly.
#extension GL_GOOGLE_include_directive : require

#define VORN_LIDAR_MEDIA
#include "time_resolved_active_body.glsl"
