// The wavefront path of the backward radiance image, for the plainest scenes:
// a trace stage follows one camera path per pixel, sample and group of four
// bands of a chunk into a queue; a resolve stage averages each pixel's queued
// samples of the pass into the film. Both are 1-D dispatches of 64
// invocations per group, split over y when the groups exceed the device's
// limit in x.
#ifndef VORN_BACKWARD_OPTICAL_WAVEFRONT_GLSL
#define VORN_BACKWARD_OPTICAL_WAVEFRONT_GLSL

// One queued sample: the radiance of a group of four bands, summed in double
// as the ray-query variants do (32 bytes).
layout(std430, set = 0, binding = 44) buffer WavefrontQueue { dvec4 queued[]; };

const uint kWavefrontGroupSize = 64u;
layout(local_size_x = kWavefrontGroupSize, local_size_y = 1, local_size_z = 1) in;

// The item of this invocation in a 1-D dispatch split over y.
uint wavefront_item() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * kWavefrontGroupSize + gl_LocalInvocationID.x;
}

// Queue entry of sample `s` of chunk pixel `k` in band group `g`.
uint queue_entry(uint k, uint s, uint samples, uint g, uint groups) { return (k * samples + s) * groups + g; }

#endif
