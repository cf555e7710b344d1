// The arithmetic of one Turbid leaf candidate in the common subset of C++
// and GLSL: the scrambled Sobol values of its dimensions, its position in
// the owner's box, one triangle's part of the closed-boundary test and its
// de Wit leaf normal. Every candidate is a pure function of its owner and its
// index, so a device generator that runs this text reproduces the host's
// index for index.
//
// Positions use integer operations, one int-to-float conversion and a
// multiply and an add kept apart: they are bit-exact wherever nothing is
// contracted (VORN_PRECISE in the shaders; the host and CUDA builds never
// contract). The boundary test is kept apart the same way; its atan2 and the
// normals' sqrt, sin and cos are the device library's, so a normal may
// differ by a few ulp and the inside decision only for points within about
// 1e-6 of a boundary triangle.
#ifndef VORN_SUBSET_TURBID_CANDIDATE_GLSL
#define VORN_SUBSET_TURBID_CANDIDATE_GLSL

// lowbias32 integer hash.
VORN_FN uint32_t hash32(uint32_t x) {
    x ^= x >> 16u;
    x *= 0x7FEB352Du;
    x ^= x >> 15u;
    x *= 0x846CA68Bu;
    x ^= x >> 16u;
    return x;
}

// Unscrambled Sobol value of candidate k in one dimension (Gray-code order),
// from the direction numbers v_j, j = 0..31, of the dimensions a candidate
// uses (0, 1, 2: position; 3: leaf zenith; 5: leaf azimuth).
VORN_FN uint32_t sobol_value(uint32_t k, int32_t dimension) {
    int32_t s = 0;
    uint32_t m[4] = {0u, 0u, 0u, 0u};
    switch (dimension) {
        case 1: s = 1; m[0] = 1u; break;
        case 2: s = 2; m[0] = 1u; m[1] = 3u; break;
        case 3: s = 3; m[0] = 1u; m[1] = 3u; m[2] = 1u; break;
        case 5: s = 4; m[0] = 1u; m[1] = 1u; m[2] = 3u; m[3] = 3u; break;
        default: break;
    }
    uint32_t v[32];
    for (int32_t j = 0; j < 32; ++j) {
        if (dimension == 0) {
            v[j] = 1u << uint32_t(31 - j);
        } else if (j < s) {
            v[j] = m[j] << uint32_t(31 - j);
        } else if (dimension == 1) {
            v[j] = v[j - 1] ^ (v[j - 1] >> 1u);
        } else if (dimension == 2) {
            v[j] = v[j - 1] ^ v[j - 2] ^ (v[j - 2] >> 2u);
        } else if (dimension == 3) {
            v[j] = v[j - 2] ^ v[j - 3] ^ (v[j - 3] >> 3u);
        } else {
            v[j] = v[j - 3] ^ v[j - 4] ^ (v[j - 4] >> 4u);
        }
    }
    const uint32_t g = k ^ (k >> 1u);
    uint32_t x = 0u;
    for (int32_t j = 0; j < 32; ++j) {
        if (((g >> uint32_t(j)) & 1u) != 0u) x ^= v[j];
    }
    return x;
}

VORN_CONST uint32_t kScrambleSalt = 0x68E31DA4u;
VORN_CONST uint32_t kScrambleSaltStep = 0xB5297A4Du;  // odd

// Nested scramble: each output bit is the input bit flipped by a hash of the
// output bits above it, so it is a bijection for every key and dimension.
VORN_FN uint32_t scramble_sobol_value(uint32_t value, uint32_t key, uint32_t dimension) {
    uint32_t result = 0u;
    uint32_t prefix = 0u;
    uint32_t salt = kScrambleSalt;
    for (int32_t n = 31; n >= 0; --n) {
        uint32_t h = (dimension * 0x9E3779B9u) ^ salt ^ prefix ^ key;
        h ^= h >> 16u;
        h *= 0x7FEB352Du;
        h ^= h >> 15u;
        h *= 0x846CA68Bu;
        const uint32_t b = ((value >> uint32_t(n)) & 1u) ^ ((h >> 16u) & 1u) ^ (h & 1u);
        result |= b << uint32_t(n);
        prefix = (prefix << 1u) | b;
        salt += kScrambleSaltStep;
    }
    return result;
}

// A scrambled value as a float strictly inside (0, 1).
VORN_FN float unit_interval(uint32_t scrambled) {
    VORN_PRECISE float u = float(scrambled) * 2.3283064e-10f;  // 2^-32
    u = u + 1.1641532e-10f;                                    // 2^-33
    return u < 0.99999994f ? u : 0.99999994f;
}

// |sin a| in Q30 for a Q30 angle in [0, pi/2], 24 CORDIC rotations.
VORN_FN uint32_t cordic_sine_q30(int32_t a) {
    if (a == 0) return 0u;
    const int32_t table[10] = {0x3243F6A9, 0x1DAC6705, 0x0FADBAFD, 0x07F56EA7, 0x03FEAB77,
                               0x01FFD55C, 0x00FFFAAB, 0x007FFF55, 0x003FFFEB, 0x001FFFFD};
    int32_t x = 0x26DD3B6A;
    int32_t y = 0;
    for (int32_t i = 0; i < 24; ++i) {
        const int32_t t = i < 10 ? table[i] : (int32_t(1) << (30 - i));
        const int32_t xs = x >> i;
        const int32_t ys = y >> i;
        if (a >= 0) {
            x = x - ys;
            y = y + xs;
            a = a - t;
        } else {
            x = x + ys;
            y = y - xs;
            a = a + t;
        }
    }
    return uint32_t(y < 0 ? -y : y);
}

VORN_FN uint32_t mulhi(uint32_t a, uint32_t b) { return uint32_t((uint64_t(a) * uint64_t(b)) >> 32u); }

VORN_FN uint32_t add_saturated(uint32_t m, uint32_t s) { return s > 0xFFFFFFFFu - m ? 0xFFFFFFFFu : m + s; }
VORN_FN uint32_t sub_floored(uint32_t m, uint32_t s) { return s > m ? 0u : m - s; }

// de Wit cumulative distribution at theta = m (pi/2) / 2^32, as probability
// times 2^32, integer arithmetic only. Codes 1 to 4.
VORN_FN uint32_t lad_cumulative_q32(uint32_t code, uint32_t m) {
    if (code == 1u || code == 2u) {
        // (2/pi)(theta +- sin(2 theta) / 2); sin(2 theta) folded into [0, pi/2].
        const uint32_t c = m <= 0x80000000u ? m : 0u - m;
        const uint32_t s = cordic_sine_q30(int32_t(mulhi(c, 0xC90FDAA2u)));
        const uint32_t sine = uint32_t((uint64_t(s) * uint64_t(0x517CC1B7u)) >> 30u);
        return code == 1u ? add_saturated(m, sine) : sub_floored(m, sine);
    }
    // (2/pi)(theta +- sin(4 theta) / 4); sin(4 theta) >= 0 on the first half.
    uint32_t b;
    bool first_half;
    if (m <= 0x40000000u) {
        b = m;
        first_half = true;
    } else if (m <= 0x80000000u) {
        b = 0x80000000u - m;
        first_half = true;
    } else if (m <= 0xC0000000u) {
        b = m - 0x80000000u;
        first_half = false;
    } else {
        b = 0u - m;
        first_half = false;
    }
    const uint32_t a = b + mulhi(b, 0x921FB544u);
    const uint32_t s = cordic_sine_q30(int32_t(a));
    const uint32_t sine = uint32_t((uint64_t(s) * uint64_t(0x28BE60DCu)) >> 30u);
    const bool plus = (code == 4u) == first_half;  // extremophile adds first, plagiophile second
    return plus ? add_saturated(m, sine) : sub_floored(m, sine);
}

// Coordinate `axis` (0, 1, 2) of candidate k in the owner's box [lo, hi] of
// that axis.
VORN_FN float turbid_candidate_coordinate(uint32_t k, uint32_t key, uint32_t axis, float lo, float hi) {
    const float u = unit_interval(scramble_sobol_value(sobol_value(k, int32_t(axis)), key, axis));
    VORN_PRECISE const float extent = hi - lo;
    VORN_PRECISE const float offset = u * extent;
    VORN_PRECISE const float coordinate = lo + offset;
    return coordinate;
}

// The leaf normal of candidate k under leaf-angle distribution `code`:
// zenith from dimension 3, azimuth from dimension 5. The inversion of the
// cumulative distribution always succeeds.
VORN_FN Vec3 turbid_candidate_normal(uint32_t code, uint32_t k, uint32_t key) {
    float theta;
    const uint32_t t = scramble_sobol_value(sobol_value(k, 3), key, 3u);
    const float phi = unit_interval(scramble_sobol_value(sobol_value(k, 5), key, 5u)) * 6.2831855f;
    if (code == 0u) {
        // cos(theta) uniform: spherical. The sine comes from the cosine, not
        // through an inverse cosine, whose device versions are far less
        // accurate than the few ulp the normals may differ by.
        const float ct = unit_interval(t);
        VORN_PRECISE const float st2 = (1.0f - ct) * (1.0f + ct);
        const float st = VORN_SQRT(st2);
        return VORN_VEC3(VORN_COS(phi) * st, VORN_SIN(phi) * st, ct);
    } else if (code == 5u) {
        theta = unit_interval(t) * 1.5707964f;
    } else {
        uint32_t lo = 0u;
        uint32_t hi = 0xFFFFFFFFu;
        for (int32_t halving = 0; halving < 32; ++halving) {
            const uint32_t mid = lo + ((hi - lo) >> 1u);
            if (lad_cumulative_q32(code, mid) >= t) {
                hi = mid;
            } else {
                lo = mid + 1u;
            }
        }
        theta = float(lo) * 3.6572953e-10f;  // (pi/2) / 2^32
    }
    const float st = VORN_SIN(theta);
    return VORN_VEC3(VORN_COS(phi) * st, VORN_SIN(phi) * st, VORN_COS(theta));
}

// One triangle (q0, q1, q2) of a closed boundary seen from p: the solid angle
// it subtends, which the caller sums over the boundary, or `on_surface` set
// for a point within about 1e-6 of the triangle, which counts as inside.
VORN_FN float closed_boundary_solid_angle(Vec3 q0, Vec3 q1, Vec3 q2, Vec3 p, VORN_INOUT(bool) on_surface) {
    VORN_PRECISE const float e1x = q1.x - q0.x;
    VORN_PRECISE const float e1y = q1.y - q0.y;
    VORN_PRECISE const float e1z = q1.z - q0.z;
    VORN_PRECISE const float e2x = q2.x - q0.x;
    VORN_PRECISE const float e2y = q2.y - q0.y;
    VORN_PRECISE const float e2z = q2.z - q0.z;
    VORN_PRECISE const float wx = p.x - q0.x;
    VORN_PRECISE const float wy = p.y - q0.y;
    VORN_PRECISE const float wz = p.z - q0.z;
    VORN_PRECISE const float nx = e1y * e2z - e1z * e2y;
    VORN_PRECISE const float ny = e1z * e2x - e1x * e2z;
    VORN_PRECISE const float nz = e1x * e2y - e1y * e2x;
    VORN_PRECISE const float nn = nx * nx + ny * ny + nz * nz;
    VORN_PRECISE const float nw = nx * wx + ny * wy + nz * wz;
    if (nn > 1e-20f && nw * nw <= nn * 1e-12f) {
        VORN_PRECISE const float e11 = e1x * e1x + e1y * e1y + e1z * e1z;
        VORN_PRECISE const float e22 = e2x * e2x + e2y * e2y + e2z * e2z;
        VORN_PRECISE const float e12 = e1x * e2x + e1y * e2y + e1z * e2z;
        VORN_PRECISE const float d = e11 * e22 - e12 * e12;
        if (d > 1e-20f) {
            VORN_PRECISE const float w1 = wx * e1x + wy * e1y + wz * e1z;
            VORN_PRECISE const float w2 = wx * e2x + wy * e2y + wz * e2z;
            VORN_PRECISE const float s = (w1 * e22 - w2 * e12) / d;
            VORN_PRECISE const float r = (w2 * e11 - w1 * e12) / d;
            if (s >= -1e-6f && r >= -1e-6f && s + r <= 1.000001f) {
                on_surface = true;
                return 0.0f;
            }
        }
    }
    VORN_PRECISE const float ax = -wx;
    VORN_PRECISE const float ay = -wy;
    VORN_PRECISE const float az = -wz;
    VORN_PRECISE const float bx = q1.x - p.x;
    VORN_PRECISE const float by = q1.y - p.y;
    VORN_PRECISE const float bz = q1.z - p.z;
    VORN_PRECISE const float cx = q2.x - p.x;
    VORN_PRECISE const float cy = q2.y - p.y;
    VORN_PRECISE const float cz = q2.z - p.z;
    VORN_PRECISE const float bcx = by * cz - bz * cy;
    VORN_PRECISE const float bcy = bz * cx - bx * cz;
    VORN_PRECISE const float bcz = bx * cy - by * cx;
    VORN_PRECISE const float la = VORN_SQRT(ax * ax + ay * ay + az * az);
    VORN_PRECISE const float lb = VORN_SQRT(bx * bx + by * by + bz * bz);
    VORN_PRECISE const float lc = VORN_SQRT(cx * cx + cy * cy + cz * cz);
    VORN_PRECISE const float ab = ax * bx + ay * by + az * bz;
    VORN_PRECISE const float ac = ax * cx + ay * cy + az * cz;
    VORN_PRECISE const float bcd = bx * cx + by * cy + bz * cz;
    VORN_PRECISE const float numerator = ax * bcx + ay * bcy + az * bcz;
    VORN_PRECISE const float denominator = la * lb * lc + ab * lc + ac * lb + bcd * la;
    VORN_PRECISE const float angle = 2.0f * VORN_ATAN2(numerator, denominator);
    return angle;
}

// Whether the summed solid angle of a closed boundary of orientation +1 or
// -1 (its triangles wound outwards or inwards) encloses the point.
VORN_FN bool closed_boundary_encloses(float solid_angle_sum, int32_t orientation) {
    return float(orientation) * solid_angle_sum > 6.0f;
}

#endif
