#version 460
// Resolve stage of the wavefront path: one invocation per pixel and band of
// the chunk averages the pass's queued samples and merges that mean into the
// film's running mean over the passes before.
#extension GL_GOOGLE_include_directive : require

#include "backward_optical_wavefront.glsl"

layout(std430, set = 0, binding = 8) buffer Film { float film[]; };
layout(std430, set = 0, binding = 9) readonly buffer Params { int params[64]; };

int pi(int offset) { return params[offset / 4]; }

void main() {
    const uint item = wavefront_item();
    const uint width = uint(pi(0));
    const uint bands = uint(pi(8));
    const uint samples = uint(pi(12));
    if (item >= width * uint(pi(220)) * bands) return;
    const uint band = item % bands;
    const uint k = item / bands;  // pixel of the chunk, row-major
    const uint groups = (bands + 3u) / 4u;
    double sum = 0.0lf;
    for (uint s = 0u; s < samples; ++s) sum += queued[queue_entry(k, s, samples, band / 4u, groups)][band % 4u];
    const uint i = (uint(pi(216)) * width + k) * bands + band;
    const double n_a = double(pi(208)), n_b = double(samples);
    const double mean_a = double(film[i]);
    film[i] = float(mean_a + (sum / n_b - mean_a) * n_b / (n_a + n_b));
}
