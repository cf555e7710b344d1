/*
 * Checks an energy-balance request against its domain and throws at the first rule that fails.
 * Contract, domain and source token come first, then the iteration controls, the microclimate and
 * finally each owner's leaf parameters. Microclimate values pass three stages: finite, then the
 * right sign, then physical bounds whose messages name the field.
 */
#include "core/processes/turbid_energy_balance_request.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/capabilities/input_checks.h"
#include "core/capabilities/physical_bounds.h"
#include "core/processes/request_checks.h"

namespace vorn {

namespace {

using request_checks::fail;
using request_checks::finite_non_negative;
using request_checks::finite_positive;
using request_checks::finite_within;

// Applies to idle owners as well. Emissivity must be above 0, while the ground heat fraction may
// be 0; sidedness runs from 1 to 2, both included.
bool valid_owner(const TurbidEnergyBalanceOwnerParameters& o) {
    return o.active <= 1 && std::isfinite(o.emissivity) && o.emissivity > 0.0f && o.emissivity <= 1.0f &&
           finite_within(o.sidedness, 1.0f, 2.0f) && finite_positive(o.leaf_width) &&
           finite_positive(o.stomata_sides) && finite_non_negative(o.sensible_derivative) &&
           finite_non_negative(o.latent_coefficient) && finite_non_negative(o.ground_heat) &&
           finite_within(o.ground_heat_fraction, 0.0f, 1.0f);
}

}  // namespace

void validate_turbid_energy_balance_request(const TurbidEnergyBalanceRequest& r, const TurbidDomainView& descriptor) {
    if (r.contract_revision != kTurbidStageContractRevision)
        fail("unsupported Turbid energy-balance contract revision");
    check_non_zero(r.workflow_revision, "workflow revision");
    validate_turbid_domain_descriptor(descriptor);
    validate_turbid_state_token(r.source_token);
    // Either stage can feed the balance, so the physiology stage may be skipped.
    if (r.source_token.stage != static_cast<std::uint8_t>(TurbidStage::radiation) &&
        r.source_token.stage != static_cast<std::uint8_t>(TurbidStage::static_physiology))
        fail("TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
    if (r.owners.size() != descriptor.components.count) fail("TurbidEnergyBalance owners must match domain components");
    if (r.rays_per_sample == 0 || r.max_depth == 0 || r.max_iterations == 0)
        fail("TurbidEnergyBalance ray/depth/iteration budgets must be positive");
    // The range test lets a damping of 0 through, so the extra comparison narrows it to (0, 1].
    // The Newton limit is signed, hence the test for negative counts as well as zero.
    if (!finite_positive(r.convergence_tolerance) || !finite_within(r.damping, 0.0f, 1.0f) || !(r.damping > 0.0f) ||
        r.newton_max_iterations <= 0 || !finite_positive(r.newton_tolerance))
        fail("invalid TurbidEnergyBalance convergence scalars");
    // Finiteness has to be settled first: a NaN vapor pressure, wind or sky radiance would slip
    // past the "less than zero" tests below, because comparisons with NaN are false.
    const float microclimate[5] = {r.air_temperature, r.vapor_pressure, r.pressure, r.wind, r.sky_lw_radiance};
    for (float v : microclimate) {
        if (!std::isfinite(v)) fail("TurbidEnergyBalance microclimate must be finite");
    }
    // Still air, dry air and a sky without longwave are allowed, so wind, vapor pressure and sky
    // radiance may be 0; temperature and pressure may not.
    if (!(r.air_temperature > 0.0f) || r.vapor_pressure < 0.0f || !(r.pressure > 0.0f) || r.sky_lw_radiance < 0.0f ||
        r.wind < 0.0f)
        fail("TurbidEnergyBalance microclimate is outside its domain");
    // The leaves' energy balance reads the air temperature in K, and squares
    // and sums the longwave it absorbs in float32 on a GPU.
    const char* microclimate_message = "TurbidEnergyBalance microclimate is outside its domain";
    // Catches a temperature given in degrees Celsius: 25 is positive and passes the sign test, but
    // lies below the 150 K floor.
    physical_bounds::refuse_fault(physical_bounds::surface_temperature_fault(r.air_temperature), microclimate_message,
                                  "air_temperature");
    // Only an upper bound is needed here, as negative and non-finite radiances are already
    // refused.
    physical_bounds::refuse_fault(physical_bounds::above_bound_fault(r.sky_lw_radiance, physical_bounds::kBrightestLight,
                                                                     "W m-2 sr-1", "far beyond any sky"),
                                  microclimate_message, "sky_lw_radiance");
    for (const TurbidEnergyBalanceOwnerParameters& o : r.owners) {
        if (!valid_owner(o)) fail("invalid TurbidEnergyBalance owner parameters");
    }
}

}  // namespace vorn
