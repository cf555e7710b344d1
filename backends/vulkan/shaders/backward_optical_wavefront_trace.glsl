// The trace stage of the wavefront path: one invocation per pixel and sample
// of the chunk follows the sample's camera path for every band group, the
// same path a ray-query variant follows, and queues its radiance.
#ifndef VORN_BACKWARD_OPTICAL_WAVEFRONT_TRACE_GLSL
#define VORN_BACKWARD_OPTICAL_WAVEFRONT_TRACE_GLSL

#define VORN_BACKWARD_OPTICAL_OWN_MAIN
#include "backward_optical_body.glsl"
#include "backward_optical_wavefront.glsl"

void main() {
    const uint item = wavefront_item();
    const uint width = uint(pi(0));
    const uint samples = uint(pi(12));
    if (item >= width * uint(pi(220)) * samples) return;
    const uint s = item % samples;
    const uint k = item / samples;  // pixel of the chunk, row-major
    const int x = int(k % width);
    const int y = pi(216) + int(k / width);
    const int bands = pi(8);
    const int groups = (bands + kGroup - 1) / kGroup;
    uint queries = 0u;
    for (int g = 0; g < groups; ++g) {
        const int first_band = g * kGroup;
        queries += trace_backward_sample(x, y, pi(208) + int(s), first_band, min(kGroup, bands - first_band));
        queued[queue_entry(k, s, samples, uint(g), uint(groups))] =
            dvec4(radiance[0], radiance[1], radiance[2], radiance[3]);
    }
    atomicAdd(chunk_segments, queries);
}

#endif
