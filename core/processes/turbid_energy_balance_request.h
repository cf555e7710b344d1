// The Turbid energy-balance stage's request: the source state, microclimate,
// iteration controls and per-owner leaf parameters, with its validation
// against the domain.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processes/turbid_radiation_request.h"
#include "core/turbid/state_token.h"

namespace vorn {

struct TurbidEnergyBalanceOwnerParameters {
    std::int32_t transport_medium_id = -1;    // optical turbid medium of the owner's leaves
    std::int32_t transport_instance_id = -1;  // scene instance whose radiance the leaves set
    std::uint8_t active = 0;                  // 0 or 1; inactive owners keep their temperatures
    float emissivity = 0.0f;                  // (0, 1]
    float sidedness = 0.0f;                   // faces that radiate, [1, 2]
    float leaf_width = 0.0f;                  // m
    float stomata_sides = 0.0f;
    float sensible_derivative = 0.0f;  // W m^-2 K^-1
    float latent_coefficient = 0.0f;   // W m^-2 Pa^-1
    float ground_heat = 0.0f;          // W m^-2
    float ground_heat_fraction = 0.0f; // of the net radiation, [0, 1]
};

struct TurbidEnergyBalanceRequest {
    std::uint32_t contract_revision = kTurbidStageContractRevision;
    std::uint64_t workflow_revision = 0;
    TurbidStateToken source_token;  // of a radiation- or static-physiology-stage state
    std::vector<TurbidEnergyBalanceOwnerParameters> owners;  // one per component, in order
    float air_temperature = 0.0f;   // K
    float vapor_pressure = 0.0f;    // Pa
    float pressure = 101.325f;
    float wind = 0.0f;              // m s^-1
    float sky_lw_radiance = 0.0f;   // W m^-2 sr^-1, isotropic
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::uint32_t max_iterations = 0;      // of the longwave coupling
    float convergence_tolerance = 0.0f;    // K
    float damping = 0.0f;                  // (0, 1]
    std::int32_t newton_max_iterations = 0;  // of each leaf solve
    float newton_tolerance = 0.0f;           // K
};

// Throws std::invalid_argument at the first failing rule.
void validate_turbid_energy_balance_request(const TurbidEnergyBalanceRequest& request,
                                            const TurbidDomainView& descriptor);

}  // namespace vorn
