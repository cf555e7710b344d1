// The C++ prelude of the formulas written in the common subset of C++ and
// GLSL (core/physics/subset/*.glsl): the same text compiles as C++ for the
// host and CUDA and as GLSL for the Vulkan shaders, whose prelude is
// backends/vulkan/shaders/common_subset.glsl. The subset: free functions,
// scalar and explicitly sized integer types, constructor-style casts,
// VORN_IN/VORN_INOUT/VORN_OUT parameters, 64-bit literals with the suffix
// ul, no pointers; 3-vectors as Vec3 built by VORN_VEC3 with the functions of
// subset/vector.glsl (GLSL's built-in dot and normalize round differently).
// Bytes and 16-bit words are VORN_UINT8 and VORN_UINT16 (32-bit words in
// GLSL, whose 8- and 16-bit arithmetic needs device features); double
// constants are float-exact literals under double(), and the double forms of
// the library functions are VORN_D*.
// Include the subset files inside a namespace, after this header.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"

#define VORN_FN VORN_HD inline
#define VORN_CONST constexpr
#define VORN_IN(T) const T&
#define VORN_INOUT(T) T&
#define VORN_OUT(T) T&
#define VORN_VEC3(x, y, z) (Vec3{x, y, z})
#define VORN_VEC3D(x, y, z) (Vec3d{x, y, z})
#define VORN_UINT8 uint8_t
#define VORN_UINT16 uint16_t
// Marks a value whose operations a shader must neither fuse nor reorder (the
// host and CUDA builds never contract).
#define VORN_PRECISE
// Keeps a shader's loop rolled (its compile time); the host and CUDA
// compilers choose for themselves.
#define VORN_DONT_UNROLL
// Default member values of the C++ records (GLSL records have none).
#define VORN_DEFAULT_ZERO = 0
#define VORN_DEFAULT_ZEROS = {}
#define VORN_DEFAULT_IDENTITY_4X4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}
// Single-precision library functions by their C names.
#define VORN_ACOS(x) acosf(x)
#define VORN_ATAN2(y, x) atan2f(y, x)
// atan2 with C's values where both arguments are zero (+-0 or +-pi by their
// signs), which GLSL leaves undefined: a normal along the z axis has azimuth 0.
#define VORN_AZIMUTH(y, x) atan2f(y, x)
#define VORN_FLOOR(x) floorf(x)
#define VORN_CEIL(x) ceilf(x)
#define VORN_FMIN(a, b) fminf(a, b)
#define VORN_FMAX(a, b) fmaxf(a, b)
#define VORN_FABS(x) fabsf(x)
#define VORN_TRUNC(x) truncf(x)
#define VORN_SQRT(x) sqrtf(x)
#define VORN_EXP(x) expf(x)
// e^x rounded once to float (the shaders evaluate it in double: Vulkan's own
// exp may be off by a few ulp, which iterated formulas amplify).
#define VORN_EXP_ROUNDED(x) expf(x)
#define VORN_LOG2(x) log2f(x)
#define VORN_SIN(x) sinf(x)
#define VORN_COS(x) cosf(x)
#define VORN_TAN(x) tanf(x)
#define VORN_ASIN(x) asinf(x)
#define VORN_ATAN(x) atanf(x)
#define VORN_EXP(x) expf(x)
#define VORN_LOG(x) logf(x)
#define VORN_EXPM1(x) expm1f(x)
#define VORN_POW(x, y) powf(x, y)
// x^y rounded once to float, for x >= 0 (the shaders evaluate it in double).
#define VORN_POW_ROUNDED(x, y) powf(x, y)
#define VORN_FMOD(x, y) fmodf(x, y)
#define VORN_ISFINITE(x) isfinite(x)
#define VORN_ISNAN(x) isnan(x)
#define VORN_NAN VORN_BITS_FLOAT(0x7fc00000)
// Double-precision library functions.
#define VORN_DSQRT(x) sqrt(x)
#define VORN_DTRUNC(x) trunc(x)
#define VORN_DFMIN(a, b) fmin(a, b)
#define VORN_DFMAX(a, b) fmax(a, b)
#define VORN_DFABS(x) fabs(x)
#define VORN_DACOS(x) acos(x)
#define VORN_DATAN2(y, x) atan2(y, x)
#define VORN_DAZIMUTH(y, x) atan2(y, x)
#define VORN_DSIN(x) sin(x)
#define VORN_DCOS(x) cos(x)
#define VORN_DEXPM1(x) expm1(x)
// The fourth root of a double (GLSL has no double pow: two square roots there).
#define VORN_DFOURTH_ROOT(x) pow(x, 0.25)
// The bit pattern of a float as an int32_t and back.
#define VORN_FLOAT_BITS(x) ::vorn::physics::subset_float_bits(x)
#define VORN_BITS_FLOAT(x) ::vorn::physics::subset_bits_float(x)
// The bit pattern of a double as a uint64_t, and a double constant that no
// float holds exactly, from its high and low words.
#define VORN_DOUBLE_BITS(x) ::vorn::physics::subset_double_bits(x)
#define VORN_DOUBLE_WORDS(high, low) ::vorn::physics::subset_double_words(high, low)

namespace vorn::physics {

VORN_HD inline int32_t subset_float_bits(float v) {
    int32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

VORN_HD inline float subset_bits_float(int32_t bits) {
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

VORN_HD inline uint64_t subset_double_bits(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

VORN_HD inline double subset_double_words(uint32_t high, uint32_t low) {
    const uint64_t bits = (uint64_t(high) << 32) | uint64_t(low);
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace vorn::physics
