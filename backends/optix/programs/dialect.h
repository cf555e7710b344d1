// The device-program dialect. A program file is written once:
//
//   VORN_PROGRAM_MODULE(optical_hit)
//   VORN_LAUNCH_PARAMS(LaunchParams, params);
//   VORN_CLOSESTHIT(radiance) { ... }
//   VORN_KERNEL(turbidSamplingCandidates, SamplingArgs, args) { ... VORN_GLOBAL_THREAD_X ... }
//   VORN_KERNEL_2(homogeneousWaterLidar, const Input*, in, Output*, out) { ... }
//   #define SAMPLING_PARAMETERS(FIRST, NEXT) FIRST(const float*, triangles) NEXT(unsigned, count) ...
//   VORN_KERNEL_PARAMETERS(turbidSamplingCandidates, SamplingArgs, args, SAMPLING_PARAMETERS) { ... }
//
// VORN_KERNEL_PARAMETERS declares a kernel of one parameter per entry of the
// list, each passed by its own argument pointer as a driver launch passes
// them; the body sees them gathered in the struct `Args`, which the macro
// declares with the list's members in order.
//
// In the real build the macros expand to OptiX entry points, `__constant__`
// launch parameters and `__global__` kernels, compiled to program files. In
// the emulated build they expand to file-local host functions registered
// under the module's name; the build writes a manifest per module into the
// program directory, so loading by path, identities and file fallbacks work
// the same. The module name must equal the file's stem.
#pragma once

#define VORN_KERNEL_ARGUMENT_MEMBER(T, n) T n;

#if VORN_CUDA_REAL && defined(__CUDACC__)

#define VORN_PROGRAM_MODULE(name)
// A definition with C linkage, which OptiX finds by name; without the braces
// `extern "C"` would make it a declaration.
#define VORN_LAUNCH_PARAMS(Type, variable) extern "C" { __constant__ Type variable; }
#define VORN_RAYGEN(name) extern "C" __global__ void __raygen__##name()
#define VORN_MISS(name) extern "C" __global__ void __miss__##name()
#define VORN_CLOSESTHIT(name) extern "C" __global__ void __closesthit__##name()
#define VORN_ANYHIT(name) extern "C" __global__ void __anyhit__##name()
#define VORN_KERNEL(name, Args, args) extern "C" __global__ void name(const Args args)
#define VORN_KERNEL_2(name, T0, a0, T1, a1) extern "C" __global__ void name(T0 a0, T1 a1)
#define VORN_DEVICE_FN __device__
#define VORN_KERNEL_PARAMETER_FIRST(T, n) T n
#define VORN_KERNEL_PARAMETER_NEXT(T, n) , T n
#define VORN_KERNEL_PARAMETER_NAME_FIRST(T, n) n
#define VORN_KERNEL_PARAMETER_NAME_NEXT(T, n) , n
#define VORN_KERNEL_PARAMETERS(name, Args, args, LIST)                                                \
    struct Args {                                                                                     \
        LIST(VORN_KERNEL_ARGUMENT_MEMBER, VORN_KERNEL_ARGUMENT_MEMBER)                                \
    };                                                                                                \
    static __device__ void vorn_kernel_body_##name(const Args& args);                                \
    extern "C" __global__ void name(LIST(VORN_KERNEL_PARAMETER_FIRST, VORN_KERNEL_PARAMETER_NEXT)) {  \
        const Args vorn_args{LIST(VORN_KERNEL_PARAMETER_NAME_FIRST, VORN_KERNEL_PARAMETER_NAME_NEXT)}; \
        vorn_kernel_body_##name(vorn_args);                                                           \
    }                                                                                                 \
    static __device__ void vorn_kernel_body_##name(const Args& args)
#define VORN_GLOBAL_THREAD_X (static_cast<unsigned>(blockIdx.x) * blockDim.x + threadIdx.x)
#define VORN_GLOBAL_THREAD_Y (static_cast<unsigned>(blockIdx.y) * blockDim.y + threadIdx.y)

#else

#include <cstddef>
#include <cstring>

#include "backends/optix/platform/program_registry.h"

// Helpers of device programs that call the device functions (device_api.h).
#define VORN_DEVICE_FN

#define VORN_PROGRAM_MODULE(name) [[maybe_unused]] static constexpr const char vorn_program_module[] = #name;

#define VORN_LAUNCH_PARAMS(Type, variable)                                                             \
    static Type variable;                                                                              \
    static const ::vorn::optix::platform::LaunchParamsRegistration vorn_params_registration_##variable( \
        vorn_program_module, #variable, &variable, sizeof(Type))

#define VORN_DIALECT_PROGRAM(prefix, name)                                                                    \
    static void vorn_program_##prefix##name();                                                                \
    static const ::vorn::optix::platform::ProgramRegistration vorn_program_registration_##prefix##name(      \
        vorn_program_module, "__" #prefix "__" #name, &vorn_program_##prefix##name);                          \
    static void vorn_program_##prefix##name()

#define VORN_RAYGEN(name) VORN_DIALECT_PROGRAM(raygen, name)
#define VORN_MISS(name) VORN_DIALECT_PROGRAM(miss, name)
#define VORN_CLOSESTHIT(name) VORN_DIALECT_PROGRAM(closesthit, name)
#define VORN_ANYHIT(name) VORN_DIALECT_PROGRAM(anyhit, name)

// The trampoline takes the launch's argument array, as a driver launch
// passes it, and runs the body once per thread of the grid.
#define VORN_KERNEL(name, Args, args)                                                                          \
    static void vorn_kernel_body_##name(const Args& args);                                                    \
    static void vorn_kernel_trampoline_##name(const ::vorn::optix::platform::KernelGrid& grid, void** arguments) { \
        const Args& vorn_args = *static_cast<const Args*>(arguments[0]);                                       \
        ::vorn::optix::platform::run_kernel_grid(grid, [&vorn_args] { vorn_kernel_body_##name(vorn_args); }); \
    }                                                                                                          \
    static const ::vorn::optix::platform::KernelRegistration vorn_kernel_registration_##name(                 \
        vorn_program_module, #name, &vorn_kernel_trampoline_##name);                                           \
    static void vorn_kernel_body_##name(const Args& args)

// A kernel of two parameters, each passed by its own argument pointer.
#define VORN_KERNEL_2(name, T0, a0, T1, a1)                                                                   \
    static void vorn_kernel_body_##name(T0 a0, T1 a1);                                                        \
    static void vorn_kernel_trampoline_##name(const ::vorn::optix::platform::KernelGrid& grid, void** arguments) { \
        T0 vorn_a0 = *static_cast<T0*>(arguments[0]);                                                         \
        T1 vorn_a1 = *static_cast<T1*>(arguments[1]);                                                         \
        ::vorn::optix::platform::run_kernel_grid(grid, [&] { vorn_kernel_body_##name(vorn_a0, vorn_a1); });    \
    }                                                                                                          \
    static const ::vorn::optix::platform::KernelRegistration vorn_kernel_registration_##name(                 \
        vorn_program_module, #name, &vorn_kernel_trampoline_##name);                                           \
    static void vorn_kernel_body_##name(T0 a0, T1 a1)

// The trampoline copies each parameter from its own argument pointer into
// the struct, as the driver copies them into the parameter block.
#define VORN_KERNEL_ARGUMENT_GATHER(T, n) std::memcpy(&vorn_args.n, arguments[vorn_next++], sizeof(T));
#define VORN_KERNEL_PARAMETERS(name, Args, args, LIST)                                                         \
    struct Args {                                                                                              \
        LIST(VORN_KERNEL_ARGUMENT_MEMBER, VORN_KERNEL_ARGUMENT_MEMBER)                                         \
    };                                                                                                         \
    static void vorn_kernel_body_##name(const Args& args);                                                    \
    static void vorn_kernel_trampoline_##name(const ::vorn::optix::platform::KernelGrid& grid, void** arguments) { \
        Args vorn_args{};                                                                                      \
        std::size_t vorn_next = 0;                                                                             \
        LIST(VORN_KERNEL_ARGUMENT_GATHER, VORN_KERNEL_ARGUMENT_GATHER)                                         \
        ::vorn::optix::platform::run_kernel_grid(grid, [&vorn_args] { vorn_kernel_body_##name(vorn_args); }); \
    }                                                                                                          \
    static const ::vorn::optix::platform::KernelRegistration vorn_kernel_registration_##name(                 \
        vorn_program_module, #name, &vorn_kernel_trampoline_##name);                                           \
    static void vorn_kernel_body_##name(const Args& args)

#define VORN_GLOBAL_THREAD_X (::vorn::optix::platform::kernel_thread().global[0])
#define VORN_GLOBAL_THREAD_Y (::vorn::optix::platform::kernel_thread().global[1])

#endif
