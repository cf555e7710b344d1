// Turbid residency of a CUDA scene: the shared resident tables
// (core/processes/turbid_resident_tables.h) over device memory of the CUDA platform,
// with the commits and reads of its stages.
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
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/scene/device_buffer.h"
#include "core/processes/turbid_resident_tables.h"

namespace vorn::optix {

// Buffers the commits make are sized exactly; the device has no binding
// range to check.
struct CudaTurbidDevice {
    using Buffer = DeviceBuffer;
    Buffer allocate(std::size_t bytes, const char* what) const { return DeviceBuffer::allocate(bytes, what); }
    void upload(Buffer& buffer, const void* data, std::size_t bytes, const char* what) const {
        platform::copy_host_to_device(buffer.get(), data, bytes, what);
    }
    void check_binding(std::uint64_t, const char*) const {}
    void download(const Buffer& buffer, void* target, std::size_t bytes, std::size_t offset, const char* what) const {
        platform::copy_device_to_host(target, static_cast<const char*>(buffer.get()) + offset, bytes, what);
    }

    static constexpr std::uint8_t kResidencyCode = 1;
    static constexpr const char* kInjectedFailure = "Injected OptiX Turbid commit failure: ";
    static constexpr const char* kInvalidRadiation = "invalid staged OptiX device radiation state";
    static constexpr const char* kInvalidPhysiology = "invalid staged device physiology/energy-balance state";
    static constexpr const char* kLostRadiation = "device radiation transaction lost retained state";
    static constexpr const char* kLostPhysiology = "device static-physiology transaction lost retained state";
    static constexpr bool kCountsDroppedSpectra = true;
    static constexpr const char* kNoFieldBuffers =
        "Resident OptiX TurbidField has no device buffers. No fallback was performed.";
    static constexpr const char* kNoFieldSources =
        "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.";
    static constexpr const char* kSpectralDiagnostic = "OptiX Turbid spectral diagnostic";
};

using ResidentDomainBuffers = ResidentTurbidDomainBuffers<DeviceBuffer>;
using ResidentStateBuffers = ResidentTurbidStateBuffers<DeviceBuffer>;
using ResidentFieldBuffers = ResidentTurbidFieldBuffers<DeviceBuffer>;
struct TurbidResidency : TurbidResidentTables<CudaTurbidDevice> {};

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
using TurbidDeviceStateBuffers = TurbidDeviceStateHandover<DeviceBuffer>;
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
