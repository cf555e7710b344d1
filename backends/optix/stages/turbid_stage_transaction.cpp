/*
 * Carries one new device state from allocation to its commit into the scene. The constructor
 * copies the scene's state registry, allocate() makes the buffers a stage then fills, build()
 * enters the state in the copy and keeps its token, and publish() hands copy, token and buffers to
 * the residency. The calls must come in that order, because publish() relies on what the earlier
 * ones left in the members. The band count given to allocate() also decides which commit publish()
 * uses.
 */
#include "backends/optix/stages/turbid_stage_transaction.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "backends/optix/kernels/turbid_state.h"
#include "core/capabilities/input_checks.h"

namespace vorn::optix {

namespace {

constexpr const char* kPrefix = "OptiX resident Turbid radiation: ";

void check_step(platform::CudaStatus status, const char* step) {
    if (status != platform::kCudaSuccess)
        throw std::runtime_error(std::string(kPrefix) + step + " failed: " + platform::cuda_error_string(status));
}

DeviceBuffer allocate_step(std::uint64_t bytes, const char* step) {
    void* p = nullptr;
    // The status is checked before the pointer is adopted, so a failed allocation throws without a
    // DeviceBuffer ever holding it.
    check_step(platform::cuda_malloc(&p, bytes), step);
    return DeviceBuffer::adopt(p, bytes);
}

std::uint64_t product(std::uint64_t a, std::uint64_t b, const char* what) {
    // A bare `a * b` could wrap in 64 bits and ask for too small a buffer, so sizes go through the
    // checked product.
    const std::uint64_t extents[] = {a, b};
    return checked_extent_product(extents, 2, what);
}

}  // namespace

DeviceStageTransaction::DeviceStageTransaction(TurbidResidency& residency)
    : residency_(residency), staged_(copy_turbid_state_registry(residency.states)) {}

void DeviceStageTransaction::allocate(std::uint64_t samples, std::uint64_t bands, const char* state_step,
                                      const char* convergence_step, const char* clear_step) {
    bands_ = bands;
    const std::uint64_t image = product(samples, std::uint64_t{kTurbidDeviceStateBlocks} * sizeof(float),
                                        "OptiX resident Turbid state");
    values_ = allocate_step(image, state_step);
    convergence_ = allocate_step(product(samples, sizeof(std::uint32_t), "OptiX resident Turbid state"),
                                 convergence_step);
    if (bands > 0) {
        // Three floats per sample and band: 1000 samples at 10 bands take 1000 * 10 * 3 * 4 =
        // 120000 bytes for each spectrum.
        const std::uint64_t spectrum = product(product(samples, bands, "OptiX resident radiation spectrum"),
                                               3 * sizeof(float), "OptiX resident radiation spectrum");
        direct_spectrum_ = allocate_step(spectrum, "direct-spectrum allocation");
        diffuse_spectrum_ = allocate_step(spectrum, "diffuse-spectrum allocation");
    }
    // Convergence words and spectra are not cleared here; the stage has to write them before they
    // are read.
    check_step(platform::cuda_memset(values_.get(), 0, image), clear_step);
}

TurbidStateToken DeviceStageTransaction::build(const TurbidDomain& domain, TurbidDeviceStateIdentity&& identity) {
    token_ = build_device_turbid_state(staged_, domain, std::move(identity));
    return token_;
}

void DeviceStageTransaction::publish(bool counts_aggregate_download) {
    if (bands_ > 0) {
        commit_radiation_transaction(residency_, staged_, token_, {values_, convergence_}, direct_spectrum_,
                                     diffuse_spectrum_, static_cast<std::int32_t>(bands_));
    } else {
        commit_physiology_transaction(residency_, staged_, token_, {values_, convergence_});
        if (token_.stage == static_cast<std::uint8_t>(TurbidStage::energy_balance)) {
            // An energy-balance state has no spectrum (as on the host), so the
            // source's spectra go rather than stay with it. Cannot fail.
            ResidentStateBuffers& entry = residency_.state_buffers.at(token_.state_id);
            // Counted before the releases, while the buffers still show whether they are held.
            residency_.state_counters.free_count += (entry.direct_spectrum ? 1 : 0) + (entry.diffuse_spectrum ? 1 : 0);
            entry.direct_spectrum.release();
            entry.diffuse_spectrum.release();
            entry.band_count = 0;
        }
    }
    // Not reached when the commit throws, so a failed publish leaves this counter alone.
    if (counts_aggregate_download) residency_.state_counters.aggregate_download_count += 1;
}

}  // namespace vorn::optix
