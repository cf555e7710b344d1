// The GLSL prelude of the formulas written in the common subset of C++ and
// GLSL (core/physics/subset/*.glsl); the C++ prelude is core/physics/subset.h.
#ifndef VORN_COMMON_SUBSET_GLSL
#define VORN_COMMON_SUBSET_GLSL

#extension GL_EXT_shader_explicit_arithmetic_types_int32 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_control_flow_attributes : require

#define VORN_FN
#define VORN_CONST const
#define VORN_IN(T) T
#define VORN_INOUT(T) inout T
#define VORN_OUT(T) out T
#define Vec3 vec3
#define VORN_VEC3(x, y, z) vec3(x, y, z)
#define Vec3d dvec3
#define VORN_VEC3D(x, y, z) dvec3(x, y, z)
// 8- and 16-bit arithmetic needs device features: bytes and words are uint.
#define VORN_UINT8 uint
#define VORN_UINT16 uint
#define VORN_PRECISE precise
// A loop the driver keeps rolled: unrolling a loop of a constant trip count
// copies its body, and lavapipe's compile time grows faster than the code.
#define VORN_DONT_UNROLL [[dont_unroll]]
#define VORN_DEFAULT_ZERO
#define VORN_DEFAULT_ZEROS
#define VORN_DEFAULT_IDENTITY_4X4
// GLSL's min and max differ from fminf and fmaxf only for NaN arguments.
#define VORN_ACOS(x) acos(x)
#define VORN_ATAN2(y, x) atan(y, x)
#define VORN_FLOOR(x) floor(x)
#define VORN_CEIL(x) ceil(x)
#define VORN_FMIN(a, b) min(a, b)
#define VORN_FMAX(a, b) max(a, b)
#define VORN_FABS(x) abs(x)
#define VORN_TRUNC(x) trunc(x)
#define VORN_SQRT(x) sqrt(x)
#define VORN_EXP(x) exp(x)
#define VORN_EXP_ROUNDED(x) vorn_exp_rounded(x)
#define VORN_LOG2(x) log2(x)
#define VORN_SIN(x) sin(x)
#define VORN_COS(x) cos(x)
#define VORN_TAN(x) tan(x)
#define VORN_ASIN(x) asin(x)
#define VORN_ATAN(x) atan(x)
#define VORN_EXP(x) exp(x)
#define VORN_LOG(x) log(x)
#define VORN_POW(x, y) pow(x, y)
#define VORN_POW_ROUNDED(x, y) vorn_pow_rounded(x, y)
// C's fmodf keeps the sign of x and truncates the quotient (GLSL's mod floors it).
#define VORN_FMOD(x, y) ((x) - (y) * trunc((x) / (y)))
#define VORN_ISFINITE(x) (!isinf(x) && !isnan(x))
#define VORN_ISNAN(x) isnan(x)
#define VORN_NAN intBitsToFloat(0x7fc00000)
// Double precision: GLSL has acos, atan, sin and cos in single precision
// only. acos and the azimuth, which put leaf normals into orientation bins,
// are evaluated in double below (a driver's single-precision acos may be off
// by 1e-5, enough to move normals near a bin's edge into the next bin); the
// rest take the single-precision functions.
#define VORN_DSQRT(x) sqrt(x)
#define VORN_DTRUNC(x) trunc(x)
#define VORN_DFMIN(a, b) min(a, b)
#define VORN_DFMAX(a, b) max(a, b)
#define VORN_DFABS(x) abs(x)
#define VORN_DACOS(x) vorn_dacos(x)
#define VORN_DATAN2(y, x) double(atan(float(y), float(x)))
#define VORN_AZIMUTH(y, x) vorn_azimuth(y, x)
#define VORN_DAZIMUTH(y, x) vorn_dazimuth(y, x)
#define VORN_DSIN(x) double(sin(float(x)))
#define VORN_DCOS(x) double(cos(float(x)))
#define VORN_DEXPM1(x) vorn_dexpm1(x)
// No double pow: two square roots (the C++ prelude's pow differs from them
// in the last double bits, below the float the callers keep).
#define VORN_DFOURTH_ROOT(x) sqrt(sqrt(x))
#define VORN_FLOAT_BITS(x) floatBitsToInt(x)
#define VORN_BITS_FLOAT(x) intBitsToFloat(x)
#define VORN_DOUBLE_BITS(x) doubleBitsToUint64(x)
#define VORN_DOUBLE_WORDS(high, low) packDouble2x32(uvec2(low, high))

// e^x - 1 without the cancellation of exp(x) - 1 near 0: below |x| = 1/2
// the Taylor series of subset/planck.glsl, which is included before any use.
#define VORN_EXPM1(x) (abs(x) < 0.5 ? expm1_taylor(x) : exp(x) - 1.0)

// The float nearest to pi, as core/physics/constants.h has it.
const float kPi = 3.14159265358979323846;

// The double nearest to pi, by its bits: a float literal cannot hold it and a
// global double initialiser must be constant.
double vorn_pi_double() { return packDouble2x32(uvec2(0x54442D18u, 0x400921FBu)); }
#define kPiDouble vorn_pi_double()

// atan2 with C's values where both arguments are zero, which GLSL leaves
// undefined: +-0 for x = +0, +-pi for x = -0, the sign of y's.
float vorn_azimuth(float y, float x) {
    if (x != 0.0 || y != 0.0) return atan(y, x);
    const float angle = (floatBitsToUint(x) >> 31) != 0u ? kPi : 0.0;
    return (floatBitsToUint(y) >> 31) != 0u ? -angle : angle;
}

// atan(t) for 0 <= t <= 1 in double: about pi/8 the argument moves to
// (t - 1) / (t + 1), at most tan(pi/8) in size, whose odd series has shrunk
// below double rounding by its 25th term.
double vorn_datan_unit(double t) {
    const double tan_pi_8 = 0.41421356237309503lf;
    double base = double(0.0);
    double u = t;
    if (t > tan_pi_8) {
        base = kPiDouble * double(0.25);
        u = (t - double(1.0)) / (t + double(1.0));
    }
    const double u2 = u * u;
    double sum = double(0.0);
    for (int k = 24; k >= 0; --k) sum = double(1.0) / double(2 * k + 1) - u2 * sum;
    return base + u * sum;
}

// C's atan2 in double, zeros and signs included.
double vorn_datan2(double y, double x) {
    const bool y_negative = (unpackDouble2x32(y).y >> 31) != 0u;
    const bool x_negative = (unpackDouble2x32(x).y >> 31) != 0u;
    const double ax = abs(x);
    const double ay = abs(y);
    double a;
    if (ax == double(0.0) && ay == double(0.0))
        a = double(0.0);
    else if (ay <= ax)
        a = vorn_datan_unit(ay / ax);
    else
        a = kPiDouble * double(0.5) - vorn_datan_unit(ax / ay);
    if (x_negative) a = kPiDouble - a;
    return y_negative ? -a : a;
}
double vorn_dazimuth(double y, double x) { return vorn_datan2(y, x); }

// acos in double, as the angle of (c, sqrt((1 - c)(1 + c))), which keeps its
// precision near c = +-1.
double vorn_dacos(double c) {
    c = min(max(c, double(-1.0)), double(1.0));
    return vorn_datan2(sqrt((double(1.0) - c) * (double(1.0) + c)), c);
}

// e^x in double precision for |x| <= 700, which GLSL lacks: x = k ln 2 + r,
// |r| <= ln 2 / 2, 2^k by its exponent bits and e^r by its series to
// r^14 / 14! (the next term below 5e-18).
precise double vorn_dexp(double x) {
    const double ln2_high = packDouble2x32(uvec2(0xfee00000u, 0x3fe62e42u));  // ln 2 to 32 bits
    const double ln2_low = packDouble2x32(uvec2(0x35793c76u, 0x3dea39efu));   // the rest
    const double inverse_ln2 = packDouble2x32(uvec2(0x652b82feu, 0x3ff71547u));
    precise const double k = floor(x * inverse_ln2 + 0.5lf);
    precise const double r = (x - k * ln2_high) - k * ln2_low;
    precise double series = 1.0lf;
    for (int j = 14; j >= 1; --j) series = 1.0lf + r / double(j) * series;
    const double scale = packDouble2x32(uvec2(0u, uint(int(k) + 1023) << 20u));
    return series * scale;
}

// ln x in double precision for finite x > 0 (no double subnormals), which
// GLSL lacks: x = 2^k m with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s),
// s = (m - 1) / (m + 1), |s| < 0.172, by its odd series to s^25 / 25 (the
// next term below 1e-19 of the sum).
precise double vorn_dlog(double x) {
    const double ln2_high = packDouble2x32(uvec2(0xfee00000u, 0x3fe62e42u));  // ln 2 to 32 bits
    const double ln2_low = packDouble2x32(uvec2(0x35793c76u, 0x3dea39efu));   // the rest
    const double sqrt2 = packDouble2x32(uvec2(0x667f3bcdu, 0x3ff6a09eu));
    uvec2 words = unpackDouble2x32(x);
    int k = int((words.y >> 20) & 0x7ffu) - 1023;
    words.y = (words.y & 0x000fffffu) | 0x3ff00000u;
    double m = packDouble2x32(words);
    if (m >= sqrt2) {
        m *= 0.5lf;
        k += 1;
    }
    precise const double s = (m - 1.0lf) / (m + 1.0lf);
    precise const double s2 = s * s;
    precise double series = 0.0lf;
    for (int j = 12; j >= 0; --j) series = 1.0lf / double(2 * j + 1) + s2 * series;
    return double(k) * ln2_high + (double(k) * ln2_low + 2.0lf * s * series);
}

// e^x - 1 in double precision, which GLSL lacks, within an ulp or two of
// the C library's: the Taylor series below |x| = 1/2 (terms to x^18 / 18!,
// the next below 2e-23 of the sum); above, e^x less 1. For |x| <= 700.
double vorn_dexpm1(double x) {
    if (abs(x) < 0.5lf) {
        double series = 1.0lf;
        for (int k = 18; k >= 2; --k) series = 1.0lf + x / double(k) * series;
        return x * series;
    }
    return vorn_dexp(x) - 1.0lf;
}

// e^x rounded once to float, as the C library's expf has it (within 0.502
// ulp; the two differ in about one argument of a thousand, by one ulp).
// Vulkan lets exp be off by 3 + 2|x| ulp, and lavapipe's is, which an
// iteration amplifies (the leaf model's assimilation moved by 3e-4).
// Beyond the float range: 0 below -104 (under half the least subnormal),
// infinity above 89; NaN stays NaN.
float vorn_exp_rounded(float x) {
    if (isnan(x)) return x;
    if (x < -104.0) return 0.0;
    if (x > 89.0) return uintBitsToFloat(0x7f800000u);
    return float(vorn_dexp(double(x)));
}

// x^y rounded once to float for x >= 0, as the C library's powf has it
// (within an ulp; the two rarely differ, by one ulp): e^(y ln x) in double.
// Vulkan leaves pow's precision to exp2(y log2 x), a few ulp and more for
// large y log2 x. Negative x gives NaN; 0^y is 0 for y > 0, infinity for
// y < 0; x^0 and 1^y are 1.
float vorn_pow_rounded(float x, float y) {
    if (y == 0.0 || x == 1.0) return 1.0;
    if (isnan(x) || isnan(y) || x < 0.0) return intBitsToFloat(0x7fc00000);
    const float infinity = uintBitsToFloat(0x7f800000u);
    if (x == 0.0) return y > 0.0 ? 0.0 : infinity;
    if (isinf(x) || isinf(y)) return (x > 1.0) == (y > 0.0) ? infinity : 0.0;
    const double t = double(y) * vorn_dlog(double(x));
    if (t < -104.0lf) return 0.0;
    if (t > 89.0lf) return infinity;
    return float(vorn_dexp(t));
}

#endif
