// Marks formulas that run on the host and, when compiled by nvcc, on the device.
#pragma once

#if defined(__CUDACC__)
#define VORN_HD __host__ __device__
#else
#define VORN_HD
#endif
