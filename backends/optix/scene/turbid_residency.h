// Turbid residency of a CUDA scene: the domain, state and field registries,
// the device-resident tables of every domain's samples and owner offsets and
// of every state's values with their counters, and the one-shot armed
// commit failure; the all-or-nothing commits of staged domain and state
// sets, and the reads of resident states.
//
// Device layout of a resident domain: the samples as 96-byte
// TurbidLeafAreaSample records in pool order, and the owner offsets as
// owners + 1 u64 (owner o's samples are [offset[o], offset[o + 1])). A
// resident state: the block-major value image and convergence words of
// kernels/turbid_state.h, and the spectra a radiation state adds. A resident
// field: its cells, owner bounds and bins in the records of
// core/turbid/field_device_records.h, the map from scene instance to field
// owner and, with a spectral source, its front and back spectra.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/optix/scene/device_buffer.h"
#include "core/processes/state_field.h"
#include "core/turbid/domain_residency.h"
#include "core/turbid/field.h"
#include "core/turbid/field_residency.h"
#include "core/turbid/registry.h"
#include "core/turbid/aggregation.h"
#include "core/turbid/owner_group.h"
#include "core/turbid/state.h"
#include "core/turbid/state_residency.h"

namespace vorn::optix {

struct ResidentDomainBuffers {
    DeviceBuffer samples;
    DeviceBuffer owner_offsets;
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

struct ResidentStateBuffers {
    DeviceBuffer values;
    DeviceBuffer convergence;
    DeviceBuffer direct_spectrum;   // radiation states only
    DeviceBuffer diffuse_spectrum;  // radiation states only
    std::int32_t band_count = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;
};

struct ResidentFieldBuffers {
    DeviceBuffer cells;         // DeviceTurbidFieldCell per cell
    DeviceBuffer bounds;        // DeviceTurbidFieldBounds per owner
    DeviceBuffer bins;          // DeviceTurbidFieldBin per cell and orientation bin
    DeviceBuffer front_source;  // float per cell, bin and band (spectral fields only)
    DeviceBuffer back_source;
    DeviceBuffer instance_map;  // int32 field owner per scene instance, -1 for none
    std::int32_t band_count = 0;
    std::int32_t instance_map_count = 0;
    std::int32_t owner_count = 0;
    std::int32_t cell_count = 0;
    std::uint64_t field_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t state_id = 0;
};

struct TurbidResidency {
    TurbidDomainRegistry registry;
    std::unordered_map<std::uint64_t, ResidentDomainBuffers> domains;  // by domain id
    TurbidDomainCounters counters;
    TurbidStateRegistry states;
    std::unordered_map<std::uint64_t, ResidentStateBuffers> state_buffers;  // by state id
    TurbidStateCounters state_counters;
    StateFieldRegistryHandle state_catalog = make_state_field_registry();  // of `states`
    TurbidFieldRegistry fields;
    std::unordered_map<std::uint64_t, ResidentFieldBuffers> field_buffers;  // by field id
    TurbidFieldCounters field_counters;
    std::string armed_failure;  // empty: disarmed
};

// Throws "Injected OptiX Turbid commit failure: <stage>" once when `stage`
// is the armed label, disarming it.
void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage);

// Installs `staged` (whose domains are `domain_ids`, ascending) with device
// copies of every new or changed domain; unchanged domains (same resident
// revision) keep their buffers and generation. States and fields that
// depended on a changed or dropped domain are dropped with it. On any
// failure the residency is unchanged and the buffers the call allocated are
// freed (and counted); a domain listed twice is refused.
void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids);

// Frees (and counts) the buffers of every field the field registry no longer
// holds; the domain and state commits call it once their new fields are in.
void drop_unregistered_field_buffers(TurbidResidency& residency) noexcept;

// Installs `staged` with device copies of every new or changed state (a
// different state revision; device-authoritative states cannot be packed);
// fields of replaced or dropped states are dropped. All or nothing, as the
// domain commit.
void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged);

// The same with device copies made beforehand (by a stage, before its result
// was packaged), by state id: an entry whose state is new or changed is
// taken in place of packing and uploading the state (left empty); the
// commit's labelled failure steps are those of the other form. On failure
// every entry stays with the caller.
void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged,
                          std::unordered_map<std::uint64_t, ResidentStateBuffers>& prepared);

// Device-computed state sets handed over by the resident stages: `staged`
// holds the new device-authoritative state of `token` (radiation; static
// physiology or energy balance) beside the retained ones, whose buffers are
// kept. The given buffers are taken (left null) only when the commit
// succeeds; on failure they stay with the caller and the scene is unchanged.
// The physiology commit carries the state's spectra over from its current
// entry.
struct TurbidDeviceStateBuffers {
    DeviceBuffer& values;
    DeviceBuffer& convergence;
};
void commit_radiation_transaction(TurbidResidency& residency, TurbidStateRegistry& staged,
                                  const TurbidStateToken& token, TurbidDeviceStateBuffers buffers,
                                  DeviceBuffer& direct_spectrum, DeviceBuffer& diffuse_spectrum,
                                  std::int32_t band_count);
void commit_physiology_transaction(TurbidResidency& residency, TurbidStateRegistry& staged,
                                   const TurbidStateToken& token, TurbidDeviceStateBuffers buffers);

// What the device stages read of a resident domain: its two buffers and the
// counts that size them. Borrowed from the table; valid until its next
// commit.
struct ResidentDomainView {
    const TurbidLeafAreaSample* samples = nullptr;
    const std::uint64_t* owner_offsets = nullptr;  // owner_count + 1 entries
    std::int32_t sample_count = 0;
    std::int32_t owner_count = 0;
};

// The same for a resident state. Host-committed states hold no spectra
// (null, band count 0); callers check what they need.
struct ResidentStateView {
    const float* values = nullptr;
    const std::uint32_t* convergence = nullptr;
    const float* direct_spectrum = nullptr;
    const float* diffuse_spectrum = nullptr;
    std::int32_t band_count = 0;
};

// Resolve the id or token against the registries first (their stale-handle
// errors), then the table: a registered item without device buffers is a
// runtime error, never a silent host fallback.
ResidentDomainView resident_turbid_domain_buffers(const TurbidResidency& residency, std::uint64_t domain_id);
ResidentStateView resident_turbid_state_buffers(const TurbidResidency& residency, const TurbidStateToken& token);

TurbidDomainResidencySummary turbid_domain_residency_summary(const TurbidResidency& residency);
TurbidStateResidencySummary turbid_state_residency_summary(const TurbidResidency& residency);

// The per-owner moments of `fields` of the state of `token`, reduced on the
// device from its resident values; the token and the request are checked as
// the host aggregation checks them.
std::vector<TurbidOwnerGroup> reduce_resident_turbid_state(TurbidResidency& residency, const TurbidStateToken& token,
                                                           const std::vector<std::uint8_t>& fields);

// The values at sample `positions` of the resident state of `token`, read
// back from the device.
TurbidStateSampleValues download_turbid_state_samples(const TurbidResidency& residency, const TurbidStateToken& token,
                                                      const std::vector<std::size_t>& positions,
                                                      const std::vector<std::uint8_t>& fields);

}  // namespace vorn::optix
