// The backend-free half of the Turbid radiation stage, shared by every
// module: the leaf transfer's tables of one domain (samples, the media each
// sample sees, the request's leaf optics per medium), the per-sample
// radiation state built from the transfer's result, and the per-owner
// leaf-area weighted groups of that state. A module traces the tables with
// its own leaf transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/processes/turbid_radiation_request.h"
#include "core/turbid/state_build.h"

namespace vorn {

// The leaf transfer's tables of the s samples of a domain's pool, in pool
// order: where each is, its normal, its owner's transport medium and
// instance, and the CSR lists of the media it is in.
struct TurbidLeafSampleTables {
    std::vector<float> positions;  // 3 s
    std::vector<float> normals;    // 3 s
    std::vector<std::int32_t> medium_ids;
    std::vector<std::int32_t> instance_ids;
    std::vector<std::int32_t> active_offsets;  // s + 1
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
};

// Positions, normals and the owners' transport ids (owner j's medium and
// instance at j); the active lists are left empty.
TurbidLeafSampleTables turbid_leaf_sample_tables(const TurbidSamplePool& pool,
                                                 const std::vector<std::int32_t>& owner_media,
                                                 const std::vector<std::int32_t>& owner_instances);

// Points a leaf-transfer request's sample and active-medium arrays
// (`samples`, a transport::LeafSampleArrays) and counts at `tables`; every
// module's request has these members.
template <class LeafRrtRequest>
void attach_leaf_samples(const TurbidLeafSampleTables& tables, LeafRrtRequest& request) {
    request.samples.positions = tables.positions.data();
    request.samples.normals = tables.normals.data();
    request.samples.medium_ids = tables.medium_ids.data();
    request.samples.instance_ids = tables.instance_ids.data();
    request.samples.active_offsets = tables.active_offsets.data();
    request.samples.active_medium_ids = tables.active_medium_ids.data();
    request.samples.active_instance_ids = tables.active_instance_ids.data();
    request.n_samples = static_cast<std::int32_t>(tables.medium_ids.size());
    request.n_active = static_cast<std::int32_t>(tables.active_medium_ids.size());
}

// s samples in pool order, n bands, M media of the scene.
struct TurbidActiveMediaExpansion {
    // Per sample, the active list holds its own owner's medium, then those of
    // the owners whose media its owner overlaps, each owner once.
    TurbidLeafSampleTables samples;
    // The same lists per owner j, for a device that expands them per sample
    // itself: its transport medium and instance, and its list
    // [owner_active_offsets[j], owner_active_offsets[j + 1]) of the two
    // active arrays. expanded_count is the length of the per-sample lists.
    std::vector<std::int32_t> owner_medium_ids;
    std::vector<std::int32_t> owner_instance_ids;
    std::vector<std::int32_t> owner_active_offsets;  // m + 1
    std::vector<std::int32_t> active_medium_ids;
    std::vector<std::int32_t> active_instance_ids;
    std::uint64_t expanded_count = 0;
    // The owners' optics per medium (M x n, medium-major); media no owner
    // names are not given and keep their materials' optics.
    std::vector<float> medium_reflectance;
    std::vector<float> medium_back_reflectance;
    std::vector<float> medium_transmittance;
    std::vector<std::uint8_t> medium_optics_given;  // M
    std::vector<float> sky_radiance;                // n
};

// A count or budget as a device leaf transfer's 32-bit index; beyond the
// index a budget means "as many as it takes".
std::int32_t clamp_device_index(std::uint64_t value);

// What a device radiation stage checks before any device work, after the
// request has been validated against the domain: sample and band counts fit
// the device's 32-bit indices, and the request asks for no more bands than
// the scene has (each band reads the scene's rows of its index). `scene_bands`
// is scene_band_limit of the scene.
void check_device_turbid_radiation(const TurbidDomain& domain, const TurbidRadiationRequest& request,
                                   std::int64_t scene_bands);

// Owners sharing a transport medium must carry identical optics. The active
// lists may not outgrow 32-bit indices (std::overflow_error). Without
// `per_sample` the sample tables are left empty: the owner lists alone.
TurbidActiveMediaExpansion expand_turbid_active_media(const TurbidDomain& domain, const TurbidRadiationRequest& request,
                                                      std::int32_t media, bool per_sample = true);

// The transfer's result: four band-major (b s + k) face arrays and the
// sunlit probability per sample.
struct TurbidLeafRrtResultView {
    const float* top = nullptr;
    const float* bottom = nullptr;
    const float* direct_top = nullptr;
    const float* direct_bottom = nullptr;
    const float* sunlit = nullptr;
    std::uint64_t samples = 0;
    std::uint64_t bands = 0;
};

// The six branch fluxes of a radiation state's spectrum
// (TurbidRadiationSpectrum::branch_fluxes), in their order: what the sunlit
// and the shaded leaf absorb over both faces, then per face.
enum TurbidRadiationBranch { kSunlitTotal, kShadedTotal, kSunlitTop, kSunlitBottom, kShadedTop, kShadedBottom };

// Stage radiation: p_sun, both sides' absorbed shortwave per face, in total
// and as PAR photons, and the six per-band branches. The direct beam reaches
// only the sunlit leaf.
TurbidStateValues assemble_turbid_radiation_state(const TurbidDomain& domain, const TurbidRadiationRequest& request,
                                                  const TurbidLeafRrtResultView& result);

// One group per owner of the state's domain, in owner order.
std::vector<TurbidRadiationGroup> aggregate_turbid_radiation(const TurbidStateRegistry& states,
                                                             const TurbidStateToken& token,
                                                             const TurbidDomainRegistry& domains);

}  // namespace vorn
