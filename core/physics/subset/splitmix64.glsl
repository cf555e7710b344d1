// SplitMix64's finaliser in the common subset of C++ and GLSL: every bit of
// the result depends on every bit of the input, so values that differ by a
// fixed stride (element and sample indices, counters, packed ids) come out
// uncorrelated.
#ifndef VORN_SUBSET_SPLITMIX64_GLSL
#define VORN_SUBSET_SPLITMIX64_GLSL

VORN_FN uint64_t splitmix64_mix(uint64_t z) {
    z = (z ^ (z >> 30u)) * 0xbf58476d1ce4e5b9ul;
    z = (z ^ (z >> 27u)) * 0x94d049bb133111ebul;
    return z ^ (z >> 31u);
}

#endif
