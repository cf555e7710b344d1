// The weighted beam samples that stand for a pulse's divergent footprint: a
// regular grid over the unit disc, Gaussian-weighted toward the centre, with
// weights summing to 1. Runs compute it once and trace every pulse with it.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

struct BeamSamplePattern {
    std::vector<float> offsets;  // x, y per sample, in the unit disc
    std::vector<float> weights;  // one per sample, summing to 1
};

// The grid points of an n-step grid over [-1, 1]^2 that lie in the unit disc;
// a grid without such points (n = 1: only the corners) falls back to the
// centre. `single` asks for the centre alone (first-hit runs). Throws
// std::invalid_argument when n is below 1, and std::overflow_error when the
// (n + 1)^2 grid points exceed the 32-bit count a pulse's samples are traced
// with (n above 46339).
BeamSamplePattern build_beam_sample_pattern(std::int32_t samples_per_dim, bool single);

}  // namespace vorn
