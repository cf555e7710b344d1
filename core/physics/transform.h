// Affine transforms as the scene stores them: row-major 3 x 4 matrices (or
// the upper three rows of a 4 x 4 one), the translation in elements 3, 7 and
// 11. Normals go through the cofactor matrix of the linear part, det(L) L^-T:
// it differs from the inverse transpose only by the factor det(L), which
// normalisation removes (up to its sign), and it exists for every matrix.
#pragma once

#include "core/physics/hd.h"
#include "core/physics/vec3.h"

namespace vorn::physics {

VORN_HD inline Vec3 transform_point(const float* m, Vec3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// The linear part only: directions.
VORN_HD inline Vec3 transform_vector(const float* m, Vec3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
            m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

VORN_HD inline Vec3 transform_translation(const float* m) { return {m[3], m[7], m[11]}; }

// A row-major 3 x 3 matrix times v.
VORN_HD inline Vec3 multiply3x3(const float* m, Vec3 v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// Cofactor matrix (row-major 3 x 3) of the linear part of m; returns the sign
// of its determinant: +1, -1, or 0 for a singular part.
VORN_HD inline float cofactor_matrix(const float* m, float* cofactor) {
    const float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], g = m[6], h = m[8], i = m[9], k = m[10];
    cofactor[0] = e * k - g * i;
    cofactor[1] = g * h - d * k;
    cofactor[2] = d * i - e * h;
    cofactor[3] = c * i - b * k;
    cofactor[4] = a * k - c * h;
    cofactor[5] = b * h - a * i;
    cofactor[6] = b * g - c * e;
    cofactor[7] = c * d - a * g;
    cofactor[8] = a * e - b * d;
    const float det = a * cofactor[0] + b * cofactor[1] + c * cofactor[2];
    return det > 0.0f ? 1.0f : (det < 0.0f ? -1.0f : 0.0f);
}

}  // namespace vorn::physics
