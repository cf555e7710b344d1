// One element of the leaf physiology solver and of the energy-balance
// process's fixed-energy solve, for every backend's solver (a host loop, a
// device thread): the arrays as plain pointers, host or device, and the
// element's solve from them. Every physiology element runs the capacity
// formulation at the ambient pressure; the request's pressure and vpd
// arrays enter only the leaf energy balance (pressure) or nothing (vpd).
#pragma once

#include <stdint.h>

#include "core/physics/hd.h"
#include "core/physics/leaf_physiology.h"
#include "core/physics/static_photosynthesis.h"
#include "core/processes/plant_requests.h"

namespace vorn::physics {
#include "core/physics/subset/physiology_element.glsl"
}  // namespace vorn::physics

namespace vorn {

using physics::PhysiologyElementOutputs;

// The arrays of a physiology request, as a kernel takes them by value.
struct PhysiologyArrays {
    int32_t n_elements;
    int32_t n_bands;
    const float* apar;  // [element, band]
    const float* temperature;
    const float* co2;
    const float* relative_humidity;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    int32_t dynamic_energy_balance;  // 0 or 1: the ten arrays below are read
    int32_t solve_energy_balance;    // 1: solve the leaf temperature; 0: evaluate at the given one
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* air_temperature;
    const float* vapor_pressure;
    const float* pressure;
    const float* wind;
    const float* emissivity;
    const float* sidedness;
    const float* leaf_width;
    const float* stomata_sides;
    int32_t max_iterations;
    float tolerance;
};

// The request's own arrays (host memory); the energy-balance arrays are read
// only in that mode.
inline PhysiologyArrays request_physiology_arrays(const PhysiologyRequest& r) {
    return {r.n_elements,
            r.n_bands,
            r.apar.data,
            r.temperature.data,
            r.co2.data,
            r.relative_humidity.data,
            r.vcmax25.data,
            r.jmax25.data,
            r.rd25.data,
            r.ball_berry_slope.data,
            r.ball_berry_intercept.data,
            r.quantum_yield.data,
            r.dynamic_energy_balance != 0 ? 1 : 0,
            r.iterate_temperature != 0 ? 1 : 0,
            r.absorbed_shortwave.data,
            r.absorbed_longwave.data,
            r.air_temperature.data,
            r.vapor_pressure.data,
            r.pressure.data,
            r.wind.data,
            r.emissivity.data,
            r.sidedness.data,
            r.leaf_width.data,
            r.stomata_sides.data,
            r.max_iterations,
            r.tolerance};
}

// The element's leaf and, in energy-balance mode, its environment, solved
// by the text every backend runs (subset/physiology_element.glsl).
VORN_HD inline PhysiologyElementOutputs solve_physiology_element(const PhysiologyArrays& r, int64_t i) {
    float q = 0.0f;
    for (int32_t b = 0; b < r.n_bands; ++b) q += r.apar[i * r.n_bands + b];
    physics::LeafPhysiologyInput in{};
    in.apar = q;
    in.temperature = r.temperature[i];
    in.co2 = r.co2[i];
    in.relative_humidity = r.relative_humidity[i];
    in.vcmax25 = r.vcmax25[i];
    in.jmax25 = r.jmax25[i];
    in.rd25 = r.rd25[i];
    in.ball_berry_slope = r.ball_berry_slope[i];
    in.ball_berry_intercept = r.ball_berry_intercept[i];
    in.quantum_yield = r.quantum_yield[i];
    in.max_iterations = r.max_iterations;
    in.tolerance = r.tolerance;
    physics::LeafEnergyEnvironment env{};
    const bool energy = r.dynamic_energy_balance != 0;
    if (energy) {
        env.absorbed_shortwave = r.absorbed_shortwave[i];
        env.absorbed_longwave = r.absorbed_longwave[i];
        env.air_temperature = r.air_temperature[i];
        env.vapor_pressure = r.vapor_pressure[i];
        env.pressure = r.pressure[i];
        env.wind = r.wind[i];
        env.emissivity = r.emissivity[i];
        env.sidedness = r.sidedness[i];
        env.leaf_width = r.leaf_width[i];
        env.stomata_sides = r.stomata_sides[i];
    }
    return physics::solve_physiology_leaf(in, energy, r.solve_energy_balance != 0, env);
}

// The fixed-energy solve of the energy-balance process: the closure's
// current temperatures and absorbed radiation with the request's per-element
// constants; Newton steps at most `max_iterations` (0: evaluated at the
// given temperature, converged 0).
struct FixedEnergyArrays {
    int32_t n_elements;
    const uint8_t* active;
    const float* temperature;
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* emissivity;
    const float* sidedness;
    const float* sensible_derivative;
    const float* latent_coefficient;
    const float* ground_heat;
    float air_temperature;
    float vapor_pressure;
    int32_t max_iterations;
    float tolerance;
};

// An inactive element keeps its temperature, with zero fluxes and converged 0.
VORN_HD inline physics::LeafEnergyBalanceOutput solve_fixed_energy_element(const FixedEnergyArrays& r, int64_t i) {
    physics::LeafEnergyBalanceInput in{};
    in.temperature = r.temperature[i];
    if (r.active[i] != 0) {
        in.absorbed_shortwave = r.absorbed_shortwave[i];
        in.absorbed_longwave = r.absorbed_longwave[i];
        in.air_temperature = r.air_temperature;
        in.vapor_pressure = r.vapor_pressure;
        in.emissivity = r.emissivity[i];
        in.sidedness = r.sidedness[i];
        in.sensible_derivative = r.sensible_derivative[i];
        in.latent_coefficient = r.latent_coefficient[i];
        in.ground_heat = r.ground_heat[i];
        in.max_iterations = r.max_iterations;
        in.tolerance = r.tolerance;
    }
    return physics::solve_fixed_energy_leaf(r.active[i] != 0, in);
}

// The photosynthesis parameters of the materials (one value per material)
// and the environment every element of a static photosynthesis shares.
struct PhotosynthesisMaterialArrays {
    const uint8_t* formulation;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
};

struct PhotosynthesisEnvironment {
    float co2;
    float relative_humidity;
    float pressure;
    float oxygen;
    float vapor_pressure;
    int32_t max_iterations;
    float tolerance;
};

// The leaf of an element of material `material` (-1: none, parameters 0).
VORN_HD inline physics::StaticPhotosynthesisLeaf static_photosynthesis_leaf(const PhotosynthesisMaterialArrays& m,
                                                                            int32_t material,
                                                                            const PhotosynthesisEnvironment& env) {
    physics::StaticPhotosynthesisLeaf leaf{};
    if (material >= 0) {
        leaf.formulation = m.formulation[material];
        leaf.vcmax25 = m.vcmax25[material];
        leaf.jmax25 = m.jmax25[material];
        leaf.rd25 = m.rd25[material];
        leaf.ball_berry_slope = m.ball_berry_slope[material];
        leaf.ball_berry_intercept = m.ball_berry_intercept[material];
        leaf.quantum_yield = m.quantum_yield[material];
    }
    leaf.co2 = env.co2;
    leaf.relative_humidity = env.relative_humidity;
    leaf.pressure = env.pressure;
    leaf.oxygen = env.oxygen;
    leaf.vapor_pressure = env.vapor_pressure;
    leaf.max_iterations = env.max_iterations;
    leaf.tolerance = env.tolerance;
    return leaf;
}

}  // namespace vorn
