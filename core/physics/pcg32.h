// PCG-XSH-RR 64/32 random-number generator: one per sample, a plain value that
// is never shared between threads. Every CPU run seeds it from the item it
// serves, so results do not depend on which thread runs the item.
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/subset.h"

namespace vorn::physics {

// The formulas, shared with the shaders.
#include "core/physics/subset/pcg32.glsl"

struct Pcg32 {
    static constexpr uint64_t kMultiplier = 6364136223846793005ull;

    uint64_t state = 0;
    uint64_t increment = 1;  // always odd: 2 * sequence + 1

    VORN_HD void step() { state = pcg32_step(state, increment); }

    VORN_HD void seed(uint64_t initstate, uint64_t sequence) { pcg32_seed(state, increment, initstate, sequence); }

    VORN_HD static uint32_t output(uint64_t old) { return pcg32_output(old); }

    VORN_HD uint32_t next_u32() {
        const uint64_t old = state;
        step();
        return output(old);
    }

    // Rounds to nearest, so 1.0f can occur; callers guard where it matters.
    VORN_HD static float to_unit_float(uint32_t v) { return pcg32_unit_float(v); }

    VORN_HD float next_float() { return to_unit_float(next_u32()); }

    // The next three numbers, with the state moved three steps in one jump.
    VORN_HD void advance3(float out[3]) {
        const uint64_t s0 = state;
        const uint64_t s1 = pcg32_step(s0, increment);
        const uint64_t s2 = pcg32_step(s1, increment);
        out[0] = to_unit_float(output(s0));
        out[1] = to_unit_float(output(s1));
        out[2] = to_unit_float(output(s2));
        state = pcg32_jump3(s0, increment);
    }
};

// The generator of one backward pixel sample: pixel p = x + y * width, pass i.
VORN_HD inline Pcg32 backward_sample_rng(uint64_t pixel, uint64_t pass) {
    Pcg32 rng;
    rng.seed(pixel + 1000003ull * pass, 7919ull * pass + 1u);
    return rng;
}

}  // namespace vorn::physics
