// PCG-XSH-RR 64/32 in the common subset of C++ and GLSL: 64-bit state and an
// odd increment (2 * sequence + 1).
#ifndef VORN_SUBSET_PCG32_GLSL
#define VORN_SUBSET_PCG32_GLSL

VORN_FN uint64_t pcg32_step(uint64_t state, uint64_t increment) {
    return state * 6364136223846793005ul + increment;
}

VORN_FN uint32_t pcg32_output(uint64_t old) {
    const uint32_t xorshifted = uint32_t(((old >> 18u) ^ old) >> 27u);
    const uint32_t rot = uint32_t(old >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31u));
}

// Rounds to nearest, so 1.0 can occur; callers guard where it matters.
VORN_FN float pcg32_unit_float(uint32_t v) { return float(v) * 2.3283064365386963e-10f; }

VORN_FN void pcg32_seed(VORN_OUT(uint64_t) state, VORN_OUT(uint64_t) increment, uint64_t initstate,
                        uint64_t sequence) {
    increment = (sequence << 1u) | 1ul;
    state = pcg32_step(0ul, increment);
    state += initstate;
    state = pcg32_step(state, increment);
}

// The next uniform number of a stream, the state moved on one step.
VORN_FN float pcg32_next_float(VORN_INOUT(uint64_t) state, uint64_t increment) {
    const uint64_t old = state;
    state = pcg32_step(state, increment);
    return pcg32_unit_float(pcg32_output(old));
}

// The state three steps on, in one jump.
VORN_FN uint64_t pcg32_jump3(uint64_t state, uint64_t increment) {
    const uint64_t m = 6364136223846793005ul;
    const uint64_t m2 = m * m;
    return state * (m2 * m) + increment * (m2 + m + 1ul);
}

#endif
