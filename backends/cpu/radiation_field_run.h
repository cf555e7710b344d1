// The multi-band radiation field on the CPU: the shared element estimator
// (core/transport/radiation_field.h) traced with Embree on the worker pool,
// behind the Field-program gate.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/element_absorption.h"
#include "core/capabilities/execution_record.h"

namespace vorn::embree {

class EmbreeSceneManager;

// Inputs of one run; arrays are null when absent and, when present, already
// checked by the caller: sun and sky hold n_bands values, the sky table
// n_bands x 16 x 32, the per-element arrays n_bands x elements (band-major).
struct RadiationFieldRequest {
    std::int32_t n_bands = 0;
    std::int32_t n_samples = 64;
    std::int32_t max_depth = 8;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // any length
    bool two_sided = true;
    const float* sw_albedos = nullptr;
    const float* sw_reflectance = nullptr;
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    int num_threads = 0;  // below 1: every usable CPU
};

// Absorbed shortwave per band and element, band-major (b n + u). Vectors the
// run does not produce are empty.
struct EnergyBalanceResult : ElementAbsorption {
    std::vector<std::uint8_t> partition_valid;
    ExecutionRecord record;
};

// Raises the Field-program mismatch before any work when the scene has no
// compiler requirements, when they disagree with the scene, or when the CPU
// artifact does not cover them; refuses an unbuilt scene and results that
// come out non-finite, naming the element and band. RPV and water faces
// reflect by the directions (core/transport/subset/radiation_field.glsl).
EnergyBalanceResult run_radiation_field_process_cpu(const EmbreeSceneManager& scene,
                                                    const RadiationFieldRequest& request);

}  // namespace vorn::embree
