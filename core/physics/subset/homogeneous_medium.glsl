// The radiance a purely absorbing and emitting segment of homogeneous media
// adds and lets through, in the common subset of C++ and GLSL.
#ifndef VORN_SUBSET_HOMOGENEOUS_MEDIUM_GLSL
#define VORN_SUBSET_HOMOGENEOUS_MEDIUM_GLSL

struct AbsorbingSegment {
    float transmittance;  // of what lies behind the segment
    float emitted;        // radiance the segment itself adds
};

// A segment of length L through media of summed absorption sigma and summed
// source S (no scattering): e^(-sigma L) of the radiance behind it arrives,
// and the medium adds S (1 - e^(-sigma L)) / sigma, which is S L when nothing
// absorbs. With S = sigma B(T) a thick segment radiates B(T) (Kirchhoff).
VORN_FN AbsorbingSegment absorbing_segment(float sigma, float source, float length) {
    AbsorbingSegment s;
    s.transmittance = VORN_EXP(-sigma * length);
    const float path = sigma > 0.0f ? -VORN_EXPM1(-sigma * length) / sigma : length;
    s.emitted = path * source;
    return s;
}

#endif
