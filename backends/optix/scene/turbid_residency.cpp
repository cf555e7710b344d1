#include "backends/optix/scene/turbid_residency.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "backends/optix/kernels/turbid_state.h"

namespace vorn::optix {

void check_injected_commit_failure(TurbidResidency& residency, const std::string& stage) {
    vorn::check_injected_commit_failure(residency, stage);
}

void commit_turbid_domains(TurbidResidency& residency, TurbidDomainRegistry& staged,
                           const std::vector<std::uint64_t>& domain_ids) {
    vorn::commit_turbid_domains(residency, staged, domain_ids);
}

void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged) {
    vorn::commit_turbid_states(residency, staged);
}

void commit_turbid_states(TurbidResidency& residency, TurbidStateRegistry& staged,
                          std::unordered_map<std::uint64_t, ResidentStateBuffers>& prepared) {
    vorn::commit_turbid_states(residency, staged, prepared);
}

void commit_radiation_transaction(TurbidResidency& residency, TurbidStateRegistry& staged,
                                  const TurbidStateToken& token, TurbidDeviceStateBuffers buffers,
                                  DeviceBuffer& direct_spectrum, DeviceBuffer& diffuse_spectrum,
                                  std::int32_t band_count) {
    vorn::commit_radiation_transaction(residency, staged, token, buffers, direct_spectrum, diffuse_spectrum,
                                       band_count);
}

void commit_physiology_transaction(TurbidResidency& residency, TurbidStateRegistry& staged,
                                   const TurbidStateToken& token, TurbidDeviceStateBuffers buffers) {
    vorn::commit_physiology_transaction(residency, staged, token, buffers);
}

namespace {

// Pools are bounded by the sample budget, so their counts fit the device's
// 32-bit indices; a larger one is a broken table, not user input.
std::int32_t device_count(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::logic_error("resident Turbid count exceeds int32");
    return static_cast<std::int32_t>(n);
}

}  // namespace

ResidentDomainView resident_turbid_domain_buffers(const TurbidResidency& residency, std::uint64_t domain_id) {
    const TurbidDomain& domain = find_turbid_domain(residency.registry, domain_id);
    const auto entry = residency.domains.find(domain_id);
    if (entry == residency.domains.end() || !entry->second.samples || !entry->second.owner_offsets)
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    return {static_cast<const TurbidLeafAreaSample*>(entry->second.samples.get()),
            static_cast<const std::uint64_t*>(entry->second.owner_offsets.get()),
            device_count(domain.sample_pool.samples.size()), device_count(domain.sample_pool.owners.size())};
}

ResidentStateView resident_turbid_state_buffers(const TurbidResidency& residency, const TurbidStateToken& token) {
    const TurbidState& state = find_turbid_state(residency.states, token, residency.registry);
    const auto entry = residency.state_buffers.find(state.token.state_id);
    if (entry == residency.state_buffers.end())
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    const ResidentStateBuffers& e = entry->second;
    return {static_cast<const float*>(e.values.get()), static_cast<const std::uint32_t*>(e.convergence.get()),
            static_cast<const float*>(e.direct_spectrum.get()), static_cast<const float*>(e.diffuse_spectrum.get()),
            e.band_count};
}

TurbidDomainResidencySummary turbid_domain_residency_summary(const TurbidResidency& residency) {
    return vorn::turbid_domain_residency_summary(residency);
}

TurbidStateResidencySummary turbid_state_residency_summary(const TurbidResidency& residency) {
    return vorn::turbid_state_residency_summary(residency);
}

std::vector<TurbidOwnerGroup> reduce_resident_turbid_state(TurbidResidency& residency, const TurbidStateToken& token,
                                                           const std::vector<std::uint8_t>& fields) {
    check_turbid_aggregation_request(residency.states, token, residency.registry, fields);
    const auto [state, buffers] = find_resident_turbid_state(
        residency, token, "Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    const ResidentDomainView d = resident_turbid_domain_buffers(residency, state->domain_id);
    const TurbidSamplePool& pool = find_turbid_domain(residency.registry, state->domain_id).sample_pool;
    std::vector<TurbidOwnerGroup> groups = reduce_turbid_state_device(
        static_cast<const float*>(buffers->values.get()), static_cast<const std::uint32_t*>(buffers->convergence.get()),
        d.owner_offsets, static_cast<std::uint32_t>(d.sample_count), static_cast<std::uint32_t>(d.owner_count), fields);
    for (std::size_t o = 0; o < groups.size(); ++o) {
        groups[o].instance_id = pool.owners[o].instance_id;
        groups[o].model_id = pool.owners[o].model_id;
    }
    residency.state_counters.device_reduction_count += 1;
    return groups;
}

TurbidStateSampleValues download_turbid_state_samples(const TurbidResidency& residency, const TurbidStateToken& token,
                                                      const std::vector<std::size_t>& positions,
                                                      const std::vector<std::uint8_t>& fields) {
    const auto [state, buffers] = find_resident_turbid_state(
        residency, token, "Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    const std::size_t n = state->sample_ids.size();
    std::vector<float> image(buffers->values.bytes() / sizeof(float));
    if (image.size() != std::size_t{kTurbidDeviceStateBlocks} * n)
        throw std::logic_error("resident TurbidState buffer does not match its sample count");
    platform::copy_device_to_host(image.data(), buffers->values.get(), buffers->values.bytes(),
                                  "Turbid state sample download");
    return read_turbid_state_image_samples(n, positions, fields, [&image](std::size_t index) { return image[index]; });
}

}  // namespace vorn::optix
