// The Turbid radiation stage's request: illumination and per-owner shortwave
// optics of one domain, with its validation against the domain's descriptor;
// and the leaf-area weighted summary the stage reports per owner.
#pragma once

#include <cstdint>
#include <vector>

#include "core/turbid/domain.h"

namespace vorn {

inline constexpr std::uint32_t kTurbidStageContractRevision = 4;

// One domain component as the transport knows it.
struct TurbidRadiationOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    std::uint64_t medium_id = 0;
    std::int32_t transport_medium_id = -1;    // index of the scene's optical turbid medium
    std::int32_t transport_instance_id = -1;  // index of the scene instance
};

// n bands, m owners (one per component, in component order). The owner
// tables hold m x n values, owner-major (owner j, band b at j n + b).
struct TurbidRadiationRequest {
    std::uint32_t contract_revision = kTurbidStageContractRevision;
    std::uint64_t workflow_revision = 0;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // unit, towards the sun
    std::uint32_t rays_per_sample = 0;            // per hemisphere, band and sample
    std::uint32_t max_depth = 0;                  // events per walk
    std::uint64_t seed = 0;                       // of the transport's random streams
    std::vector<float> wavelengths;               // nm, strictly increasing
    std::vector<float> band_widths;               // nm, > 0
    std::vector<float> direct_irradiance;         // W m^-2 normal to the beam, per band
    std::vector<float> sky_radiance;              // W m^-2 sr^-1, isotropic, per band
    std::vector<TurbidRadiationOwner> owners;
    std::vector<float> reflectance;                 // front face
    std::vector<float> back_reflectance;            // back face
    std::vector<float> transmittance;
    std::vector<float> absorption_driver_fraction;  // share of absorbed shortwave driving photosynthesis

    std::uint64_t band_count() const { return wavelengths.size(); }
};

// Throws std::invalid_argument at the first failing rule: contract and
// workflow revision, the descriptor, bands, buffer lengths, owner count,
// budgets, sun direction, spectra, then owner by owner its identity and, band
// by band, its optics and driver fraction.
void validate_turbid_radiation_request(const TurbidRadiationRequest& request, const TurbidDomainView& descriptor);

// One owner's leaf-area weighted means over its samples; absorbed values in
// W per m^2 of leaf area, n bands each.
struct TurbidRadiationGroup {
    std::uint64_t instance_id = 0;
    std::uint64_t model_id = 0;
    double leaf_area = 0.0;     // sum of the samples' weights
    std::uint64_t support = 0;  // samples
    double p_sun = 0.0;         // sunlit probability
    std::vector<double> absorbed_sw_direct;    // sunlit leaf
    std::vector<double> absorbed_sw_diffuse;   // shaded leaf
    std::vector<double> absorbed_sw_expected;  // (1 - p) shaded + p sunlit
};

}  // namespace vorn
