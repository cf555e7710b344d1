// The optical depth from a point to the sky: the host's own walk
// (core/transport/subset/optical_depth.glsl) over the media steps of
// media_tracer.glsl. The includer defines containing_media (point,
// direction, t_near, out list), kClosestHitTnear and kMediumStep and
// includes media_tracer.glsl first; with VORN_OPTICAL_DEPTH_CAMERA (the part
// of the walk inside each region of a camera list) also
// ActiveMediumList optical_depth_camera().
#ifndef VORN_MEDIA_SKY_DEPTH_GLSL
#define VORN_MEDIA_SKY_DEPTH_GLSL

// Absorption + scattering of band b of a homogeneous medium.
float homogeneous_extinction(int medium, int b) {
    const HomogeneousBand hb = homogeneous_band_of(medium, b);
    return hb.absorption + hb.scattering;
}

#include "../../../core/transport/subset/optical_depth_records.glsl"
#include "../../../core/transport/subset/optical_depth.glsl"

#endif
