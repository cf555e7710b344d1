#version 460
// LiDAR first returns (direct mode) of scenes without optical media whose
// materials read the spectral table directly.
#extension GL_GOOGLE_include_directive : require

#define VORN_LIDAR_DIRECT
#include "time_resolved_active_body.glsl"
