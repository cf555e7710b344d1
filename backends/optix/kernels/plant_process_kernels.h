// The kernels of the CUDA plant processes: the leaf physiology solver,
// static photosynthesis and absorbed PAR. Each takes its request as one
// record of device pointers, runs one thread per element in blocks of 128
// on the default stream and is waited for before it returns; a failed
// launch or execution throws std::runtime_error "<kernel label>: <CUDA
// error string>".
#pragma once

#include <cstdint>

#include "core/processes/physiology_elements.h"

namespace vorn::physiology {

// One element of static photosynthesis as the kernel writes it (64 bytes).
struct PhotosynthesisElementOutputs {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float apar;
    float apar_total;
    float temperature_sunlit;
    float temperature_shaded;
    float sunlit_fraction;
    float apar_sunlit;
    float apar_shaded;
    float apar_total_sunlit;
    float apar_total_shaded;
    float an_sunlit;
    float an_shaded;
    std::uint8_t active;
    std::uint8_t converged;
    std::uint8_t formulation;  // 255 for an inactive element
    std::uint8_t padding;
};
static_assert(sizeof(PhotosynthesisElementOutputs) == 64, "one 64-byte record per element");

// One element of absorbed PAR (24 bytes).
struct AbsorbedParElementOutputs {
    float apar;
    float apar_total;
    float apar_sunlit;
    float apar_shaded;
    float apar_total_sunlit;
    float apar_total_shaded;
};
static_assert(sizeof(AbsorbedParElementOutputs) == 24, "one 24-byte record per element");

}  // namespace vorn::physiology

namespace vorn::optix::kernels {

inline constexpr unsigned kProcessBlockThreads = 128;

// Refuses (std::length_error) an element count beyond one 128-thread-block
// grid; the executors call it before their first device work.
void check_process_launch(std::uint64_t n_elements, const char* kernel);

// --- leaf physiology -------------------------------------------------------------------

struct PhysiologyKernelOutputs {
    float* an;
    float* gs;
    float* ci;
    float* phi_f;
    std::uint8_t* converged;
    float* temperature;  // energy-balance mode only, as the three below
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
};

void solve_physiology(const PhysiologyArrays& request, const PhysiologyKernelOutputs& outputs);

// --- fixed-energy solve of the energy-balance process ----------------------------------

struct FixedEnergyKernelOutputs {
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
    float* emitted_longwave;
    std::uint8_t* converged;
};

void solve_fixed_energy(const FixedEnergyArrays& request, const FixedEnergyKernelOutputs& outputs);

// --- spectral leaf processes -----------------------------------------------------------

// The spectra and material inputs both spectral processes read, as device
// pointers: spectra [element, band], per-material arrays by material id,
// the driver fractions [material, band]. The selected spectra and the
// partition flags are zeros when the request has no selection.
struct DeviceAbsorbedParRequest {
    std::int32_t n_elements;
    std::int32_t n_bands;
    const float* absorbed_top;
    const float* absorbed_bottom;
    const float* absorbed_direct;
    const float* wavelengths;
    const float* sunlit_fraction;
    const std::int32_t* material_ids;
    const std::uint8_t* material_active;
    const float* absorption_driver_fraction;
    const float* selected_absorbed_top;
    const float* selected_absorbed_bottom;
    const float* selected_absorbed_direct;
    const std::uint8_t* absorption_partition_valid;
};
static_assert(sizeof(DeviceAbsorbedParRequest) == 104, "the kernel's 104-byte request record");

struct DevicePhotosynthesisProcessRequest {
    std::int32_t n_elements;
    std::int32_t n_bands;
    const float* absorbed_top;
    const float* absorbed_bottom;
    const float* absorbed_direct;
    const float* wavelengths;
    const float* sunlit_fraction;
    const std::int32_t* material_ids;
    const std::uint8_t* material_active;
    const std::uint8_t* material_fluorescent;
    const std::uint8_t* formulation;
    const float* absorption_driver_fraction;
    const float* selected_absorbed_top;
    const float* selected_absorbed_bottom;
    const float* selected_absorbed_direct;
    const std::uint8_t* absorption_partition_valid;
    const float* element_temperature;
    const float* element_temperature_shaded;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    float co2;
    float relative_humidity;
    float pressure;
    float oxygen;
    float vapor_pressure;
    std::int32_t max_iterations;
    float tolerance;
};
static_assert(sizeof(DevicePhotosynthesisProcessRequest) == 216, "the kernel's 216-byte request record");

void execute_photosynthesis_process_static(const DevicePhotosynthesisProcessRequest& request,
                                           physiology::PhotosynthesisElementOutputs* outputs);
void extract_absorbed_par(const DeviceAbsorbedParRequest& request, physiology::AbsorbedParElementOutputs* outputs);

}  // namespace vorn::optix::kernels
