// Marks functions that both host code and CUDA device code call.
#pragma once

#if defined(__CUDACC__)
#define VORN_HD __host__ __device__
#else
#define VORN_HD
#endif
