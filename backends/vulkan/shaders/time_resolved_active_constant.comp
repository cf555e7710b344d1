#version 460
// LiDAR waveforms of scenes without optical media whose materials read the
// spectral table directly; the body is shared with the direct variant.
#extension GL_GOOGLE_include_directive : require

#include "time_resolved_active_body.glsl"
