// Static photosynthesis of one surface element: absorbed PAR from its
// spectra, then the leaf model for a sunlit and a shaded part, each at its own
// temperature, mixed by the sunlit fraction.
#pragma once

#include <stdint.h>

#include "core/physics/absorbed_par.h"
#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"

namespace vorn::physics {

// Formulation reported for an element that is not solved.
inline constexpr uint8_t kUnsolvedFormulation = 255;

struct StaticPhotosynthesisElement {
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
    uint8_t active;
    uint8_t converged;
    uint8_t formulation;
};

// The material's photosynthesis parameters and the request's environment.
struct StaticPhotosynthesisLeaf {
    uint8_t formulation;
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    float co2;
    float relative_humidity;
    float pressure;
    float oxygen;
    float vapor_pressure;
    int32_t max_iterations;
    float tolerance;
};

template <class Stop = NeverStop>
VORN_HD inline StaticPhotosynthesisElement solve_static_photosynthesis_element(
    int32_t n_bands, int32_t material, const ElementSpectra& rows, const float* wavelengths, const float* driver,
    bool use_selected, float sunlit_fraction, float temperature_sunlit, float temperature_shaded, bool valid,
    bool fluorescent, const StaticPhotosynthesisLeaf& leaf, const Stop& stop = Stop{}) {
    const float s = sunlit_fraction;
    StaticPhotosynthesisElement e{};
    e.temperature_sunlit = temperature_sunlit;
    e.temperature_shaded = temperature_shaded;
    e.sunlit_fraction = s;
    e.temperature = (1.0f - s) * temperature_shaded + s * temperature_sunlit;
    e.active = valid ? 1 : 0;
    if (!valid) {
        e.formulation = kUnsolvedFormulation;
        return e;
    }
    e.formulation = leaf.formulation;
    const ElementApar par = extract_element_apar(n_bands, material, rows, wavelengths, driver, use_selected, s, valid);
    e.apar = par.apar;
    e.apar_total = par.apar_total;
    e.apar_sunlit = par.apar_sunlit;
    e.apar_shaded = par.apar_shaded;
    e.apar_total_sunlit = par.apar_total_sunlit;
    e.apar_total_shaded = par.apar_total_shaded;

    LeafPhysiologyInput in{};
    in.apar = par.apar_sunlit;
    in.temperature = temperature_sunlit;
    in.co2 = leaf.co2;
    in.relative_humidity = leaf.relative_humidity;
    in.vcmax25 = leaf.vcmax25;
    in.jmax25 = leaf.jmax25;
    in.rd25 = leaf.rd25;
    in.ball_berry_slope = leaf.ball_berry_slope;
    in.ball_berry_intercept = leaf.ball_berry_intercept;
    in.quantum_yield = fluorescent ? leaf.quantum_yield : 0.0f;
    in.max_iterations = leaf.max_iterations;
    in.tolerance = leaf.tolerance;
    in.formulation = leaf.formulation;
    in.pressure = leaf.pressure;
    in.oxygen = leaf.oxygen;
    in.vapor_pressure = leaf.vapor_pressure;
    const LeafPhysiologyOutput sunlit = solve_leaf_physiology(in, stop);
    in.apar = par.apar_shaded;
    in.temperature = temperature_shaded;
    const LeafPhysiologyOutput shaded = solve_leaf_physiology(in, stop);

    e.an_sunlit = sunlit.an;
    e.an_shaded = shaded.an;
    e.an = shaded.an * (1.0f - s) + sunlit.an * s;
    e.gs = shaded.gs * (1.0f - s) + sunlit.gs * s;
    e.phi_f = fluorescent ? shaded.phi_f * (1.0f - s) + sunlit.phi_f * s : 0.0f;
    e.converged = (sunlit.converged && shaded.converged) ? 1 : 0;
    return e;
}

}  // namespace vorn::physics
