// The record of the optical-depth walk to the sky (subset/optical_depth.glsl),
// in the common subset of C++ and GLSL. With VORN_OPTICAL_DEPTH_CAMERA
// (always in C++) it also holds the part of the walk inside each region of a
// camera list, which the hotspot correction reads. Needs
// subset/medium_free_path.glsl (the overlap limit).
#ifndef VORN_SUBSET_OPTICAL_DEPTH_RECORDS_GLSL
#define VORN_SUBSET_OPTICAL_DEPTH_RECORDS_GLSL

VORN_CONST int kMaxOpticalDepthSteps = 128;  // steps of one walk

struct OpticalDepthResult {
    float tau VORN_DEFAULT_ZERO;
    bool blocked VORN_DEFAULT_ZERO;
    // Blocked only because the ray left the scene inside a medium: tau holds
    // the depth up to its last hit (a medium open at the top).
    bool left_inside_medium VORN_DEFAULT_ZERO;
    uint32_t failure VORN_DEFAULT_ZERO;  // transport error bits; the walk stopped
#ifdef VORN_OPTICAL_DEPTH_CAMERA
    float len[kMaxOverlappingMedia] VORN_DEFAULT_ZEROS;        // inside each region of the camera list
    float tau_entry[kMaxOverlappingMedia] VORN_DEFAULT_ZEROS;  // and the optical depth there
#endif
};

#endif
