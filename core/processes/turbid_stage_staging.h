// A stage's new Turbid state waiting to be committed on a GPU module's
// resident tables (turbid_resident_tables.h): built into a copy of the
// scene's states as the domain's next revision, with its device copies
// (values, convergence words and, for a radiation state, both spectra).
// Committing hands them to the state table; dropped uncommitted, the copies
// go with it and the scene is as it was.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_resident_tables.h"

namespace vorn {

// The plane-major image of one side's spectrum (both faces, top, bottom:
// samples x bands each, sample-major within a plane).
inline std::vector<float> turbid_spectrum_planes(const TurbidRadiationSpectrum& s, TurbidRadiationBranch total,
                                                 TurbidRadiationBranch top, TurbidRadiationBranch bottom) {
    std::vector<float> planes;
    for (TurbidRadiationBranch b : {total, top, bottom}) {
        const std::vector<float>& values = s.branch_fluxes[static_cast<std::size_t>(b)];
        planes.insert(planes.end(), values.begin(), values.end());
    }
    return planes;
}

template <class Device>
class TurbidStageStaging {
public:
    using Buffer = typename Device::Buffer;

    explicit TurbidStageStaging(TurbidResidentTables<Device>& residency)
        : residency_(residency), staged_(copy_turbid_state_registry(residency.states)) {}

    // Builds the state into the staged copy and makes its device copies.
    // Every committed stage raises the domain's state revision, also when
    // its values repeat the current state's.
    TurbidStateToken stage(const TurbidDomain& domain, TurbidStateValues&& values) {
        const TurbidStateToken token =
            build_turbid_state(staged_, domain, std::move(values), TurbidStateReuse::never);
        const TurbidState& state = staged_.states.at(token.state_id);
        ResidentTurbidStateBuffers<Buffer> made;
        made.values = upload(pack_turbid_state_host(state), "Turbid stage state");
        made.convergence = upload(pack_turbid_convergence(state), "Turbid stage convergence");
        if (state.token.stage == static_cast<std::uint8_t>(TurbidStage::radiation)) {
            const TurbidRadiationSpectrum& s = state.spectrum;
            made.direct_spectrum =
                upload(turbid_spectrum_planes(s, kSunlitTotal, kSunlitTop, kSunlitBottom), "Turbid stage direct-spectrum");
            made.diffuse_spectrum = upload(turbid_spectrum_planes(s, kShadedTotal, kShadedTop, kShadedBottom),
                                           "Turbid stage diffuse-spectrum");
            made.band_count = static_cast<std::int32_t>(s.wavelengths.size());
        }
        prepared_[token.state_id] = std::move(made);
        return token;
    }

    const TurbidStateRegistry& staged() const { return staged_; }

    // All or nothing; then the stage's download of aggregates is counted.
    void commit() {
        commit_turbid_states(residency_, staged_, prepared_);
        residency_.state_counters.aggregate_download_count += 1;
    }

private:
    // A new buffer holding `values`; the device calls are named "<name>
    // allocation" and "<name> upload".
    template <class T>
    Buffer upload(const std::vector<T>& values, const std::string& name) {
        const std::size_t bytes = values.size() * sizeof(T);
        residency_.device.check_binding(bytes, name.c_str());
        Buffer b = residency_.device.allocate(bytes, (name + " allocation").c_str());
        residency_.device.upload(b, values.data(), bytes, (name + " upload").c_str());
        return b;
    }

    TurbidResidentTables<Device>& residency_;
    TurbidStateRegistry staged_;
    std::unordered_map<std::uint64_t, ResidentTurbidStateBuffers<Buffer>> prepared_;  // by state id
};

}  // namespace vorn
