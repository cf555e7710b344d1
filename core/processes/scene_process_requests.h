// Requests of the scene-coupled plant processes, dynamic photosynthesis and
// the energy-balance process: every primitive of the scene is one element and
// the element temperatures are iterated with longwave re-traces in the scene.
// Non-owning views as in plant_requests.h; the entry functions, the executors
// and the closures each run the validator before they use a request.
#pragma once

#include <cstdint>

#include "core/processes/plant_requests.h"

namespace vorn {

struct DynamicPhotosynthesisRequest {
    std::int32_t n_elements = 0;  // must equal the scene's primitive count
    ByteRequestArray active;
    ByteRequestArray fluorescent;
    FloatRequestArray apar;
    FloatRequestArray absorbed_shortwave;
    FloatRequestArray initial_temperature;
    FloatRequestArray emissivity;  // [0, 1]; also becomes the scene's primitive emissivities
    FloatRequestArray sidedness;   // [1, 2]
    FloatRequestArray leaf_width;
    FloatRequestArray stomata_sides;
    FloatRequestArray vcmax25;
    FloatRequestArray jmax25;
    FloatRequestArray rd25;
    FloatRequestArray ball_berry_slope;
    FloatRequestArray ball_berry_intercept;
    FloatRequestArray quantum_yield;
    std::uint8_t conditional = 0;  // 1: the five sunlit/shaded arrays are checked and used
    FloatRequestArray sunlit_fraction;
    FloatRequestArray apar_sunlit;
    FloatRequestArray apar_shaded;
    FloatRequestArray shortwave_sunlit;
    FloatRequestArray shortwave_shaded;
    float co2 = 0.0f;
    float relative_humidity = 0.0f;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    float pressure = 0.0f;
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;
    std::int32_t n_samples = 0;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;  // (0, 1]
    std::int32_t physiology_max_iterations = 0;
    float physiology_tolerance = 0.0f;
};

struct EnergyBalanceProcessRequest {
    std::int32_t n_elements = 0;  // must equal the scene's primitive count
    ByteRequestArray active;
    FloatRequestArray initial_temperature;
    FloatRequestArray emissivity;           // [0, 1]
    FloatRequestArray sidedness;            // [1, 2]
    FloatRequestArray sensible_derivative;  // >= 0
    FloatRequestArray latent_coefficient;   // >= 0
    FloatRequestArray ground_heat;          // any finite value
    FloatRequestArray sw_albedo;            // [0, 1]
    std::uint8_t precomputed_shortwave = 0;  // 1: absorbed shortwave given below, 0: traced in the scene
    FloatRequestArray absorbed_shortwave_top;
    FloatRequestArray absorbed_shortwave_bottom;
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sw_direct = 0.0f;
    float sw_diffuse_radiance = 0.0f;
    float sun_dir_x = 0.0f;  // need not be normalised, must not be zero
    float sun_dir_y = 0.0f;
    float sun_dir_z = 0.0f;
    std::int32_t n_samples = 0;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float damping = 0.0f;  // (0, 1]
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;
};

// Throw std::invalid_argument on the first failed check; change nothing.
void validate_dynamic_photosynthesis_request(const DynamicPhotosynthesisRequest& request);
void validate_energy_balance_elements(const EnergyBalanceProcessRequest& request);

// The closure solves every element's physiology with the capacity
// formulation, which needs a positive jmax25: with 0 an active element would
// silently report An = -Rd. Refused with std::invalid_argument, after the
// validator has passed.
void require_dynamic_photosynthesis_capacity(const DynamicPhotosynthesisRequest& request);

}  // namespace vorn
