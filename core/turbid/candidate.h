// Turbid leaf candidates: the record a candidate generator fills, and the
// arithmetic of one candidate (scrambled Sobol position in the owner's world
// box, closed-boundary inside test, de Wit leaf normal). Header-only and free
// of allocation and exceptions so that device generators include the same
// code and reproduce the host generator index for index.
//
// Reproducibility: positions use only integer operations, one int->float
// conversion and a float multiply-add written as separate operations; a
// device build must compile this without floating-point contraction (no FMA)
// for positions to stay bit-exact. Normals go through acosf/sinf/cosf and may
// differ by a few ulp between math libraries; the inside decision may differ
// only for points within about 1e-6 of a boundary triangle.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/physics/hd.h"

namespace vorn {

enum class TurbidCandidateStatus : std::uint32_t {
    rejected = 0,              // outside the closed boundary
    accepted = 1,              // inside, unit leaf normal drawn
    leaf_angle_exhausted = 2,  // inside, leaf-angle transform out of attempts
};

struct TurbidCandidate {
    float x = 0, y = 0, z = 0;     // world position
    float nx = 0, ny = 0, nz = 1;  // world leaf normal
    std::uint32_t index = 0;       // candidate index in the owner's stream
    std::uint32_t status = 0;      // TurbidCandidateStatus
};
static_assert(sizeof(TurbidCandidate) == 32, "TurbidCandidate layout");
static_assert(offsetof(TurbidCandidate, nx) == 12 && offsetof(TurbidCandidate, index) == 24 &&
                  offsetof(TurbidCandidate, status) == 28,
              "TurbidCandidate layout");

// What a generator reads of one owner. Triangles are world-space, three
// (x, y, z, 0) vertices per triangle.
struct TurbidGeneratorOwner {
    const float* triangles = nullptr;
    std::uint32_t triangle_count = 0;
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    std::uint32_t stream_key = 0;
    std::uint8_t leaf_angle_distribution = 0;  // LeafAngleDistribution code
    std::int8_t closed_orientation = 1;
};

namespace turbid_sampling {

// lowbias32 integer hash.
VORN_HD inline std::uint32_t hash32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Sobol direction numbers v_j, j = 0..31, of the dimensions a candidate uses
// (0, 1, 2: position; 3: leaf zenith; 5: leaf azimuth).
VORN_HD inline void sobol_directions(int dimension, std::uint32_t v[32]) {
    int s = 0;
    std::uint32_t m[4] = {0, 0, 0, 0};
    switch (dimension) {
        case 1: s = 1; m[0] = 1; break;
        case 2: s = 2; m[0] = 1; m[1] = 3; break;
        case 3: s = 3; m[0] = 1; m[1] = 3; m[2] = 1; break;
        case 5: s = 4; m[0] = 1; m[1] = 1; m[2] = 3; m[3] = 3; break;
        default: break;
    }
    for (int j = 0; j < 32; ++j) {
        if (dimension == 0) {
            v[j] = 1u << (31 - j);
        } else if (j < s) {
            v[j] = m[j] << (31 - j);
        } else if (dimension == 1) {
            v[j] = v[j - 1] ^ (v[j - 1] >> 1);
        } else if (dimension == 2) {
            v[j] = v[j - 1] ^ v[j - 2] ^ (v[j - 2] >> 2);
        } else if (dimension == 3) {
            v[j] = v[j - 2] ^ v[j - 3] ^ (v[j - 3] >> 3);
        } else {
            v[j] = v[j - 3] ^ v[j - 4] ^ (v[j - 4] >> 4);
        }
    }
}

// Unscrambled Sobol value of candidate k in one dimension (Gray-code order).
VORN_HD inline std::uint32_t sobol_value(std::uint32_t k, int dimension) {
    std::uint32_t v[32];
    sobol_directions(dimension, v);
    const std::uint32_t g = k ^ (k >> 1);
    std::uint32_t x = 0;
    for (int j = 0; j < 32; ++j)
        if ((g >> j) & 1u) x ^= v[j];
    return x;
}

inline constexpr std::uint32_t kScrambleSalt = 0x68E31DA4u;
inline constexpr std::uint32_t kScrambleSaltStep = 0xB5297A4Du;  // odd

// Nested scramble: each output bit is the input bit flipped by a hash of the
// output bits above it, so it is a bijection for every key and dimension.
VORN_HD inline std::uint32_t scramble_sobol_value(std::uint32_t value, std::uint32_t key, std::uint32_t dimension) {
    std::uint32_t out = 0, prefix = 0, salt = kScrambleSalt;
    for (int n = 31; n >= 0; --n) {
        std::uint32_t h = (dimension * 0x9E3779B9u) ^ salt ^ prefix ^ key;
        h ^= h >> 16;
        h *= 0x7FEB352Du;
        h ^= h >> 15;
        h *= 0x846CA68Bu;
        const std::uint32_t b = ((value >> n) & 1u) ^ ((h >> 16) & 1u) ^ (h & 1u);
        out |= b << n;
        prefix = (prefix << 1) | b;
        salt += kScrambleSaltStep;
    }
    return out;
}

// A scrambled value as a float strictly inside (0, 1).
VORN_HD inline float unit_interval(std::uint32_t scrambled) {
    float u = static_cast<float>(scrambled) * 2.3283064e-10f;  // 2^-32
    u = u + 1.1641532e-10f;                                     // 2^-33
    return u < 0.99999994f ? u : 0.99999994f;
}

// |sin a| in Q30 for a Q30 angle in [0, pi/2], 24 CORDIC rotations.
VORN_HD inline std::uint32_t cordic_sine_q30(std::int32_t a) {
    if (a == 0) return 0;
    const std::int32_t table[10] = {0x3243F6A9, 0x1DAC6705, 0x0FADBAFD, 0x07F56EA7, 0x03FEAB77,
                                    0x01FFD55C, 0x00FFFAAB, 0x007FFF55, 0x003FFFEB, 0x001FFFFD};
    std::int32_t x = 0x26DD3B6A, y = 0;
    for (int i = 0; i < 24; ++i) {
        const std::int32_t t = i < 10 ? table[i] : (std::int32_t{1} << (30 - i));
        const std::int32_t xs = x >> i, ys = y >> i;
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
    return static_cast<std::uint32_t>(y < 0 ? -y : y);
}

VORN_HD inline std::uint32_t mulhi(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint32_t>((std::uint64_t{a} * b) >> 32);
}

VORN_HD inline std::uint32_t add_saturated(std::uint32_t m, std::uint32_t s) {
    return s > 0xFFFFFFFFu - m ? 0xFFFFFFFFu : m + s;
}
VORN_HD inline std::uint32_t sub_floored(std::uint32_t m, std::uint32_t s) { return s > m ? 0u : m - s; }

// de Wit cumulative distribution at theta = m (pi/2) / 2^32, as probability
// times 2^32, integer arithmetic only. Codes 1 to 4.
VORN_HD inline std::uint32_t lad_cumulative_q32(std::uint8_t code, std::uint32_t m) {
    if (code == 1 || code == 2) {
        // (2/pi)(theta +- sin(2 theta) / 2); sin(2 theta) folded into [0, pi/2].
        const std::uint32_t c = m <= 0x80000000u ? m : 0u - m;
        const std::uint32_t s = cordic_sine_q30(static_cast<std::int32_t>(mulhi(c, 0xC90FDAA2u)));
        const std::uint32_t S = static_cast<std::uint32_t>((std::uint64_t{s} * 0x517CC1B7u) >> 30);
        return code == 1 ? add_saturated(m, S) : sub_floored(m, S);
    }
    // (2/pi)(theta +- sin(4 theta) / 4); sin(4 theta) >= 0 on the first half.
    std::uint32_t b;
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
    const std::uint32_t a = b + mulhi(b, 0x921FB544u);
    const std::uint32_t s = cordic_sine_q30(static_cast<std::int32_t>(a));
    const std::uint32_t S = static_cast<std::uint32_t>((std::uint64_t{s} * 0x28BE60DCu) >> 30);
    const bool plus = (code == 4) == first_half;  // extremophile adds first, plagiophile second
    return plus ? add_saturated(m, S) : sub_floored(m, S);
}

// Leaf normal of candidate k: zenith from dimension 3, azimuth from
// dimension 5. The CDF inversion always succeeds, so `ok` is always true.
VORN_HD inline void sample_candidate_normal(std::uint8_t code, std::uint32_t k, std::uint32_t key, float n[3],
                                            bool& ok) {
    float theta;
    const std::uint32_t t = scramble_sobol_value(sobol_value(k, 3), key, 3);
    if (code == 0) {
        theta = acosf(unit_interval(t));  // cos(theta) uniform: spherical
    } else if (code == 5) {
        theta = unit_interval(t) * 1.5707964f;
    } else {
        std::uint32_t lo = 0, hi = 0xFFFFFFFFu;
        for (int round = 0; round < 32; ++round) {
            const std::uint32_t mid = lo + ((hi - lo) >> 1);
            if (lad_cumulative_q32(code, mid) >= t)
                hi = mid;
            else
                lo = mid + 1;
        }
        theta = static_cast<float>(lo) * 3.6572953e-10f;  // (pi/2) / 2^32
    }
    const float phi = unit_interval(scramble_sobol_value(sobol_value(k, 5), key, 5)) * 6.2831855f;
    const float st = sinf(theta);
    n[0] = cosf(phi) * st;
    n[1] = sinf(phi) * st;
    n[2] = cosf(theta);
    ok = true;
}

// Closed-boundary test by the summed solid angle of the world triangles; a
// point within about 1e-6 of a triangle counts as inside. Single precision.
VORN_HD inline bool inside_closed_boundary(const float* triangles, std::uint32_t triangle_count,
                                           std::int8_t orientation, const float p[3]) {
    float sum = 0.0f;
    for (std::uint32_t t = 0; t < triangle_count; ++t) {
        const float* q0 = triangles + 12 * std::size_t{t};
        const float* q1 = q0 + 4;
        const float* q2 = q0 + 8;
        const float e1[3] = {q1[0] - q0[0], q1[1] - q0[1], q1[2] - q0[2]};
        const float e2[3] = {q2[0] - q0[0], q2[1] - q0[1], q2[2] - q0[2]};
        const float w[3] = {p[0] - q0[0], p[1] - q0[1], p[2] - q0[2]};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        const float nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        const float nw = n[0] * w[0] + n[1] * w[1] + n[2] * w[2];
        if (nn > 1e-20f && nw * nw <= nn * 1e-12f) {
            const float e11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
            const float e22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
            const float e12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
            const float d = e11 * e22 - e12 * e12;
            if (d > 1e-20f) {
                const float w1 = w[0] * e1[0] + w[1] * e1[1] + w[2] * e1[2];
                const float w2 = w[0] * e2[0] + w[1] * e2[1] + w[2] * e2[2];
                const float s = (w1 * e22 - w2 * e12) / d;
                const float r = (w2 * e11 - w1 * e12) / d;
                if (s >= -1e-6f && r >= -1e-6f && s + r <= 1.000001f) return true;
            }
        }
        const float a[3] = {-w[0], -w[1], -w[2]};
        const float b[3] = {q1[0] - p[0], q1[1] - p[1], q1[2] - p[2]};
        const float c[3] = {q2[0] - p[0], q2[1] - p[1], q2[2] - p[2]};
        const float bc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
        const float la = sqrtf(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const float lb = sqrtf(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        const float lc = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        const float ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        const float ac = a[0] * c[0] + a[1] * c[1] + a[2] * c[2];
        const float bcd = b[0] * c[0] + b[1] * c[1] + b[2] * c[2];
        const float numerator = a[0] * bc[0] + a[1] * bc[1] + a[2] * bc[2];
        const float denominator = la * lb * lc + ab * lc + ac * lb + bcd * la;
        sum += 2.0f * atan2f(numerator, denominator);
    }
    return static_cast<float>(orientation) * sum > 6.0f;
}

// Candidate k of an owner: a pure function of the owner and k.
VORN_HD inline TurbidCandidate make_candidate(const TurbidGeneratorOwner& owner, std::uint32_t k) {
    TurbidCandidate c;
    float p[3];
    for (int axis = 0; axis < 3; ++axis) {
        const float u = unit_interval(
            scramble_sobol_value(sobol_value(k, axis), owner.stream_key, static_cast<std::uint32_t>(axis)));
        const float extent = owner.bounds_max[axis] - owner.bounds_min[axis];
        const float offset = u * extent;
        p[axis] = owner.bounds_min[axis] + offset;
    }
    c.x = p[0];
    c.y = p[1];
    c.z = p[2];
    c.index = k;
    if (inside_closed_boundary(owner.triangles, owner.triangle_count, owner.closed_orientation, p)) {
        float n[3];
        bool ok = false;
        sample_candidate_normal(owner.leaf_angle_distribution, k, owner.stream_key, n, ok);
        c.nx = n[0];
        c.ny = n[1];
        c.nz = n[2];
        c.status = static_cast<std::uint32_t>(ok ? TurbidCandidateStatus::accepted
                                                 : TurbidCandidateStatus::leaf_angle_exhausted);
    }
    return c;
}

}  // namespace turbid_sampling
}  // namespace vorn
