// A component's boundary vertex in world space, in single precision, the one
// rounding every Turbid consumer (sampler, relation synthesis, coverage)
// shares so that world geometry compares equal bit for bit.
#pragma once

#include <array>

namespace vorn {

inline void turbid_world_point(const std::array<float, 12>& m, const float* p, float out[3]) {
    const float x = p[0], y = p[1], z = p[2];
    out[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
    out[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
    out[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
}

}  // namespace vorn
