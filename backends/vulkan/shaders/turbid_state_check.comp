#version 460
// What a Turbid state must hold before a stage commits it, checked on the
// device where the state was made, one invocation per sample: a sunlit
// fraction in [0, 1], finite field values on both sides and, for a
// radiation state, finite and non-negative spectra. The host raises the
// first fault in the order the host build checks them.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Push {
    uint samples;  // n
    uint bands;    // of the spectra; 0 without
} pc;

// 32 slot-major blocks of n floats: 0 the sunlit fraction, 1 + f and 16 + f
// the sunlit and shaded value of field f, 31 the weight.
layout(std430, set = 0, binding = 0) readonly buffer State { float state[]; };
// Three planes of samples x bands each.
layout(std430, set = 0, binding = 1) readonly buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, set = 0, binding = 2) readonly buffer DiffuseSpectrum { float diffuse_spectrum[]; };
// 0 the sunlit fields that are not finite (bit f), 1 the shaded ones, 2 bit
// 0 a sunlit fraction outside [0, 1] (or NaN), bit 1 a spectrum value that
// is negative or not finite.
layout(std430, set = 0, binding = 3) buffer Faults { uint faults[3]; };

bool finite(float v) { return !isnan(v) && !isinf(v); }

void main() {
    const uint s = gl_GlobalInvocationID.x + gl_WorkGroupID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    const uint n = pc.samples;
    if (s >= n) return;
    const float p = state[s];
    if (!(p >= 0.0 && p <= 1.0)) atomicOr(faults[2], 1u);
    uint sunlit = 0u, shaded = 0u;
    for (uint f = 0u; f < 15u; ++f) {
        if (!finite(state[(1u + f) * n + s])) sunlit |= 1u << f;
        if (!finite(state[(16u + f) * n + s])) shaded |= 1u << f;
    }
    if (sunlit != 0u) atomicOr(faults[0], sunlit);
    if (shaded != 0u) atomicOr(faults[1], shaded);
    const uint plane = n * pc.bands;
    for (uint k = 0u; k < 3u; ++k) {
        for (uint b = 0u; b < pc.bands; ++b) {
            const uint i = k * plane + s * pc.bands + b;
            const float a = direct_spectrum[i], d = diffuse_spectrum[i];
            if (!finite(a) || a < 0.0 || !finite(d) || d < 0.0) {
                atomicOr(faults[2], 2u);
                return;
            }
        }
    }
}
