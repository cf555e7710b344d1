// The C++ prelude of the formulas written in the common subset of C++ and
// GLSL (core/physics/subset/*.glsl): the same text compiles as C++ for the
// host and CUDA and as GLSL for the Vulkan shaders, whose prelude is
// backends/vulkan/shaders/common_subset.glsl. The subset: free functions,
// scalar and explicitly sized integer types, constructor-style casts,
// VORN_INOUT/VORN_OUT parameters, 64-bit literals with the suffix ul, no
// pointers.
// Include the subset files inside a namespace, after this header.
#pragma once

#include <math.h>
#include <stdint.h>

#include "core/physics/constants.h"
#include "core/physics/hd.h"

#define VORN_FN VORN_HD inline
#define VORN_INOUT(T) T&
#define VORN_OUT(T) T&
// Single-precision library functions by their C names.
#define VORN_ACOS(x) acosf(x)
#define VORN_ATAN2(y, x) atan2f(y, x)
#define VORN_FLOOR(x) floorf(x)
#define VORN_FMIN(a, b) fminf(a, b)
#define VORN_FMAX(a, b) fmaxf(a, b)
#define VORN_SQRT(x) sqrtf(x)
#define VORN_LOG2(x) log2f(x)
#define VORN_ISFINITE(x) isfinite(x)
