// The leaf radiative-transfer run of _engine_cuda: for every leaf sample (a
// position, a normal, the medium holding it and its instance) inside the
// optical turbid media of a built scene, and every band, `rays_per_sample`
// reverse rays into each hemisphere of the leaf, gathering the irradiance
// its two faces absorb, the unshadowed direct part and the probability that
// the sample is sunlit. The device run leaves its five results on the device
// (for the Turbid stages and the joint solve); the host run adds the
// Field-program gate and downloads them.
//
// Every argument is checked before any device work, but for the offsets of
// resident samples, which live on the device: the run reads them back and
// checks them before it writes a sample array. The outputs of the last
// successful run stay readable on the device whatever a later run meets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backends/optix/programs/simulator.h"
#include "core/capabilities/execution_record.h"
#include "core/capabilities/scene/launch_block.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/transport/leaf_sample_arrays.h"

namespace vorn {

class SceneManager;

// S samples, B bands. Host arrays, owned by the caller and uploaded by the
// run: the samples' positions and normals 3 per sample, medium ids one per
// sample (-1: outside every medium), instance ids one per sample (null: -1
// for all), active offsets S + 1 into the two active arrays of n_active
// entries (the media each sample is in), spectra B values, the directional
// sky table B x 16 x 32, the medium optics media x B, the instance arrays one
// per scene instance (thermal mode; a caller that keeps them on the device
// passes their addresses instead).
//
// Samples resident on the device (used instead of `samples` when
// `domain_samples` is set): a resident Turbid domain's sample records and
// owner offsets (device addresses, optix::ResidentDomainView) with, per
// owner on the host, its transport medium and instance (-1: none) and its
// CSR list of active media (`owner_active_offsets`, owner_count + 1 entries
// from 0 to owner_active_count, into the two owner_active lists). Every
// sample takes its owner's ids and list; `n_samples` is the domain's sample
// count and `n_active` the expanded total (the sum over owners of samples x
// list length, TurbidOwnerActiveMedia::expanded_total). The device writes
// the per-sample arrays itself (unpack_resident_turbid_samples); only the
// owner tables are uploaded. attach_resident_leaf_samples fills these:
//
//     const optix::ResidentDomainView v = resident_turbid_domain_buffers(residency, domain_id);
//     TurbidOwnerActiveMedia owners = ...;  // e.g. expand_turbid_active_media(domain, r, media, false).owners
//     TurbidLeafRrtRequest t = init_turbid_leaf_rrt_request();
//     attach_resident_leaf_samples(address(v.samples), address(v.owner_offsets), v.sample_count, owners, t);
//     // bands, budgets, spectra and medium optics as for host samples, then run_turbid_leaf_rrt_impl
//
// The owner tables are checked as host samples are (ids of the scene's
// media and instances or -1; offsets from 0, never decreasing, ending at
// owner_active_count), before any buffer grows.
// Device copies of host sample tables without active lists, for a caller
// that traces the same samples in every run: uploaded once
// (upload_leaf_sample_tables), read by each run in place of its upload.
struct LeafSampleDeviceTables {
    optix::DeviceBuffer positions, normals, medium_ids, instance_ids, active_offsets;
    std::int32_t n_samples = 0;
};
LeafSampleDeviceTables upload_leaf_sample_tables(const TurbidLeafSampleTables& tables);

struct TurbidLeafRrtRequest {
    transport::LeafSampleArrays samples;
    // The host tables' device copies (null: uploaded by the run); the host
    // tables stay given for the request's checks.
    const LeafSampleDeviceTables* samples_device = nullptr;
    std::uint64_t domain_samples = 0;
    std::uint64_t domain_owner_offsets = 0;
    const std::int32_t* owner_medium_ids = nullptr;
    const std::int32_t* owner_instance_ids = nullptr;
    const std::int32_t* owner_active_offsets = nullptr;
    const std::int32_t* owner_active_medium_ids = nullptr;
    const std::int32_t* owner_active_instance_ids = nullptr;
    std::int32_t owner_count = 0;
    std::int32_t owner_active_count = 0;
    std::int32_t n_active = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t rays_per_sample = 0;
    std::int32_t max_depth = 0;
    std::uint64_t seed = 0;
    float sun_dir_x = 0.0f, sun_dir_y = 0.0f, sun_dir_z = 0.0f;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;
    std::int32_t sky_directional_table_count = 0;
    const float* medium_reflectance = nullptr;
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    // One byte per scene medium (null: every medium): the media whose leaf
    // optics the tables give; the others keep their materials' optics.
    const std::uint8_t* medium_optics_given = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;
    const float* instance_emissivity = nullptr;
    std::uint64_t instance_lw_radiance_device = 0;
    std::uint64_t instance_emissivity_device = 0;
};

// The request every caller starts from: nothing given, 64 rays per sample,
// depth 8, the sun at the zenith.
TurbidLeafRrtRequest init_turbid_leaf_rrt_request();

// Points `request` at the samples of a resident domain and at the owner
// tables of `owners` (which must outlive the run), and sets n_samples,
// n_active, owner_count and owner_active_count. The counts are the
// domain's: a total beyond 32-bit indices is refused (std::overflow_error
// "OptiX radiation expanded active media exceeds device index").
void attach_resident_leaf_samples(std::uint64_t domain_samples, std::uint64_t domain_owner_offsets,
                                  std::int32_t sample_count, const TurbidOwnerActiveMedia& owners,
                                  TurbidLeafRrtRequest& request);

// Device addresses of top, bottom, direct top, direct bottom (float32,
// bands x samples, band-major) and the sunlit probability (per sample),
// valid until the next leaf run.
struct TurbidLeafRrtDeviceOutputs {
    std::uint64_t top = 0, bottom = 0, direct_top = 0, direct_bottom = 0, sunlit_probability = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
};

struct TurbidLeafRrtResult {
    std::vector<float> top, bottom, direct_top, direct_bottom;  // bands x samples, band-major
    std::vector<float> sunlit_probability;                      // per sample
    ExecutionRecord execution;
};

// A scene without optical turbid media is refused unless `media_optional`
// (the joint solve's mesh pass, whose samples name no medium): the sample
// ids are then checked against zero media and the medium tables may be
// absent.
TurbidLeafRrtDeviceOutputs run_turbid_leaf_rrt_impl(Simulator& simulator, SceneManager& scene,
                                                    const TurbidLeafRrtRequest& request,
                                                    const std::optional<scene::SceneLaunchBlock>& block = {},
                                                    bool media_optional = false);

TurbidLeafRrtResult run_turbid_leaf_rrt_to_host(Simulator& simulator, SceneManager& scene,
                                                const TurbidLeafRrtRequest& request);

}  // namespace vorn
