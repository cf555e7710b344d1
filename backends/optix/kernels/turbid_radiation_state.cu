// One thread per resident sample assembles its state and spectra with the
// host stage's text (physics/subset/turbid_radiation_sample.glsl); one
// thread per (owner, band) then sums the owner's samples in order, so both
// give the host's numbers for the same transfer output.
#include "backends/optix/kernels/turbid_radiation_state.h"

#include <cstddef>
#include <stdexcept>

#include "backends/optix/kernels/device_scratch.h"
#include "backends/optix/kernels/sample_owner.h"
#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/platform/launch.h"
#include "core/physics/turbid_radiation_sample.h"
#include "core/physics/turbid_reduction.h"

namespace vorn::optix {
namespace {

struct AssembleTurbidRadiationSamples {
    DeviceLeafTransferOutputs in;
    const TurbidLeafAreaSample* samples;
    const std::uint64_t* offsets;
    const float* wavelengths;
    const float* driver;  // owner x bands
    std::uint32_t sample_count, owner_count, band_count;
    DeviceRadiationStateOut out;

    VORN_HD void operator()(std::size_t k) const {
        const std::size_t n = sample_count, bands = band_count;
        const std::uint32_t o = resident_sample_owner(offsets, owner_count, k);
        const float p = physics::turbid_sunlit_fraction(in.sunlit[k]);
        physics::TurbidRadiationSampleSums s = physics::zero_turbid_radiation_sample_sums();
        const std::size_t plane = n * bands;
        for (std::size_t b = 0; b < bands; ++b) {
            const std::size_t at = b * n + k;
            const physics::TurbidRadiationBranches x =
                physics::add_turbid_radiation_band(s, p, in.top[at], in.bottom[at], in.direct_top[at],
                                                   in.direct_bottom[at], wavelengths[b], driver[o * bands + b]);
            const std::size_t e = k * bands + b;
            out.direct_spectrum[e] = x.sunlit_total;
            out.direct_spectrum[plane + e] = x.sunlit_top;
            out.direct_spectrum[2 * plane + e] = x.sunlit_bottom;
            out.diffuse_spectrum[e] = x.shaded_total;
            out.diffuse_spectrum[plane + e] = x.shaded_top;
            out.diffuse_spectrum[2 * plane + e] = x.shaded_bottom;
        }
        float* v = out.state;
        const auto lit = [&](TurbidStateField f) -> float& {
            return v[(kTurbidSunlitBlock0 + static_cast<std::uint32_t>(f)) * n + k];
        };
        const auto shade = [&](TurbidStateField f) -> float& {
            return v[(kTurbidShadedBlock0 + static_cast<std::uint32_t>(f)) * n + k];
        };
        v[kTurbidSunlitFractionBlock * n + k] = p;
        lit(TurbidStateField::absorbed_sw_top) = static_cast<float>(s.top_sunlit);
        lit(TurbidStateField::absorbed_sw_bottom) = static_cast<float>(s.bottom_sunlit);
        lit(TurbidStateField::absorbed_sw_direct) = static_cast<float>(s.bottom_sunlit + s.top_sunlit);
        lit(TurbidStateField::apar) = static_cast<float>(s.apar_sunlit);
        lit(TurbidStateField::apar_total) = static_cast<float>(s.total_sunlit);
        shade(TurbidStateField::absorbed_sw_top) = static_cast<float>(s.top_shaded);
        shade(TurbidStateField::absorbed_sw_bottom) = static_cast<float>(s.bottom_shaded);
        shade(TurbidStateField::absorbed_sw_direct) = static_cast<float>(s.bottom_shaded + s.top_shaded);
        shade(TurbidStateField::apar) = static_cast<float>(s.apar_shaded);
        shade(TurbidStateField::apar_total) = static_cast<float>(s.total_shaded);
        v[kTurbidWeightBlock * n + k] = samples[k].weight;
        out.convergence[k] = kTurbidBothSidesConverged;
    }
};

struct ReduceTurbidRadiation {
    const TurbidLeafAreaSample* samples;
    const std::uint64_t* offsets;
    const float* state;
    const float* direct_spectrum;
    const float* diffuse_spectrum;
    std::uint32_t sample_count, band_count;
    DeviceRadiationAggregate* out;

    VORN_HD void operator()(std::size_t t) const {
        const std::size_t o = t / band_count, b = t % band_count;
        const std::uint64_t begin = offsets[o], end = offsets[o + 1];
        DeviceRadiationAggregate a{0, 0, 0, 0, 0, 0};
        if (begin < end) {
            double area = 0.0;
            for (std::uint64_t k = begin; k < end; ++k) area += static_cast<double>(samples[k].weight);
            physics::TurbidRadiationBandMeans m = physics::zero_turbid_radiation_band_means();
            const float* p = state + std::size_t{kTurbidSunlitFractionBlock} * sample_count;
            for (std::uint64_t k = begin; k < end; ++k) {
                const std::size_t e = k * band_count + b;
                physics::add_turbid_radiation_band_sample(m, physics::turbid_leaf_area_share(samples[k].weight, area),
                                                          p[k], direct_spectrum[e], diffuse_spectrum[e]);
            }
            a.leaf_area = area;
            a.p_sun = m.p_sun;
            a.absorbed_sw_direct = m.sunlit;
            a.absorbed_sw_diffuse = m.shaded;
            a.absorbed_sw_expected = m.expected;
            a.support = end - begin;
        }
        out[t] = a;
    }
};

}  // namespace

std::vector<TurbidRadiationGroup> assemble_turbid_radiation_state_device(
    const DeviceLeafTransferOutputs& transfer, const TurbidLeafAreaSample* samples,
    const std::uint64_t* owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    const std::vector<float>& wavelengths, const std::vector<float>& absorption_driver_fraction,
    const DeviceRadiationStateOut& out) {
    const std::size_t bands = wavelengths.size();
    if (bands == 0 || bands > 0xFFFFFFFFu || absorption_driver_fraction.size() != std::size_t{owner_count} * bands)
        throw std::invalid_argument("invalid OptiX radiation postprocess spectral shape");
    if (sample_count == 0 || owner_count == 0 || samples == nullptr || owner_offsets == nullptr ||
        transfer.top == nullptr || transfer.bottom == nullptr || transfer.direct_top == nullptr ||
        transfer.direct_bottom == nullptr || transfer.sunlit == nullptr || out.state == nullptr ||
        out.convergence == nullptr || out.direct_spectrum == nullptr || out.diffuse_spectrum == nullptr)
        throw std::invalid_argument("invalid resident OptiX Turbid radiation state inputs");
    const std::uint32_t band_count = static_cast<std::uint32_t>(bands);
    const std::size_t pairs = std::size_t{owner_count} * bands;
    platform::check_launch_grid(sample_count, "radiation state assembly");
    platform::check_launch_grid(pairs, "radiation aggregate");

    DeviceScratch scratch(check_state_reduction_step);
    const float* device_wavelengths = scratch.upload(wavelengths, "radiation wavelength upload");
    const float* driver = scratch.upload(absorption_driver_fraction, "radiation absorption-driver upload");
    DeviceRadiationAggregate* aggregates = scratch.allocate<DeviceRadiationAggregate>(pairs);
    platform::launch_1d(sample_count,
                        AssembleTurbidRadiationSamples{transfer, samples, owner_offsets, device_wavelengths, driver,
                                                       sample_count, owner_count, band_count, out},
                        "radiation state assembly");
    platform::launch_1d(pairs,
                        ReduceTurbidRadiation{samples, owner_offsets, out.state, out.direct_spectrum,
                                              out.diffuse_spectrum, sample_count, band_count, aggregates},
                        "radiation aggregate");
    std::vector<DeviceRadiationAggregate> host(pairs);
    check_state_reduction_step(platform::cuda_memcpy(host.data(), aggregates, pairs * sizeof(DeviceRadiationAggregate),
                                                     platform::CopyKind::device_to_host),
                               "radiation aggregate download");

    std::vector<TurbidRadiationGroup> groups(owner_count);
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        TurbidRadiationGroup& g = groups[o];
        const DeviceRadiationAggregate& first = host[std::size_t{o} * bands];
        g.leaf_area = first.leaf_area;
        g.p_sun = first.p_sun;
        g.support = first.support;
        for (std::size_t b = 0; b < bands; ++b) {
            const DeviceRadiationAggregate& a = host[std::size_t{o} * bands + b];
            g.absorbed_sw_direct.push_back(a.absorbed_sw_direct);
            g.absorbed_sw_diffuse.push_back(a.absorbed_sw_diffuse);
            g.absorbed_sw_expected.push_back(a.absorbed_sw_expected);
        }
    }
    return groups;
}

}  // namespace vorn::optix
