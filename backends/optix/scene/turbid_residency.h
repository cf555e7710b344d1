// Turbid residency of a CUDA scene: the domain, state and field registries,
// the device-resident table of every domain's samples and owner offsets
// with its counters, and the one-shot armed commit failure; the
// all-or-nothing commit of a staged domain set.
//
// Device layout of a resident domain: the samples as 96-byte
// TurbidLeafAreaSample records in pool order, and the owner offsets as
// owners + 1 u64 (owner o's samples are [offset[o], offset[o + 1])).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/optix/scene/device_buffer.h"
#include "core/processes/state_field.h"
#include "core/turbid/domain_residency.h"
#include "core/turbid/field.h"
#include "core/turbid/registry.h"
#include "core/turbid/state.h"

namespace vorn::optix {

struct ResidentDomainBuffers {
    DeviceBuffer samples;
    DeviceBuffer owner_offsets;
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

struct TurbidResidency {
    TurbidDomainRegistry registry;
    std::unordered_map<std::uint64_t, ResidentDomainBuffers> domains;  // by domain id
    TurbidDomainCounters counters;
    TurbidStateRegistry states;
    StateFieldRegistryHandle state_catalog = make_state_field_registry();  // of `states`
    TurbidFieldRegistry fields;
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

TurbidDomainResidencySummary turbid_domain_residency_summary(const TurbidResidency& residency);

}  // namespace vorn::optix
