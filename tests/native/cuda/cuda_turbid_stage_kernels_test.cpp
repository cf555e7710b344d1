// The device assembly of a radiation state against the host stage on the
// same transfer output: the same
// per-sample image, spectra and owner groups, bit for bit (sunlit
// probabilities outside [0, 1] and bands on both sides of the PAR edges
// included), and failed device steps that leave no memory behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "backends/optix/kernels/turbid_radiation_state.h"
#include "backends/optix/kernels/turbid_stage_kernels.h"
#include "backends/optix/kernels/turbid_state.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/device_buffer.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/processes/turbid_stage_staging.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
using optix::DeviceBuffer;
namespace platform = optix::platform;

// The platform is reset around each test, so an injected failure or a live allocation cannot reach
// the next one.
struct TurbidStageKernels : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

// The sampler given to build_turbid_domain, passed by address.
TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

// Bands either side of both PAR edges, where only 400 and 700 nm count.
const std::vector<float> kWavelengths = {399.0f, 400.0f, 550.0f, 700.0f, 701.0f};

// Builds the request that both assemblies share. The optical lists are filled owner by owner with
// the bands inside, so the entry for owner c and band b sits at c * n + b. No rays are traced in
// these tests; the transfer output is made up by transfer_output, and the ray settings are just
// small valid-looking numbers.
TurbidRadiationRequest request_for(const TurbidDomain& domain) {
    const std::size_t n = kWavelengths.size();
    TurbidRadiationRequest r;
    r.workflow_revision = 1;
    r.rays_per_sample = 1;
    r.max_depth = 1;
    r.wavelengths = kWavelengths;
    r.band_widths.assign(n, 1.0f);
    r.direct_irradiance.assign(n, 1.0f);
    r.sky_radiance.assign(n, 1.0f);
    // Owners follow the order of the domain's components, and their ids are copied from there so
    // that the request matches the domain.
    for (const TurbidComponent& c : domain.descriptor.components) {
        TurbidRadiationOwner o;
        o.instance_id = c.instance_id;
        o.model_id = c.model_id;
        o.medium_id = c.medium_id;
        o.transport_medium_id = 0;
        o.transport_instance_id = 0;
        r.owners.push_back(o);
        for (std::size_t b = 0; b < n; ++b) {
            r.reflectance.push_back(0.1f);
            r.back_reflectance.push_back(0.1f);
            r.transmittance.push_back(0.1f);
            // Runs 0.5, 0.6, 0.7, 0.8, 0.9 over the five bands, so reading the fraction of the
            // wrong band changes the result.
            r.absorption_driver_fraction.push_back(0.5f + 0.1f * static_cast<float>(b));
        }
    }
    return r;
}

// A transfer output of s samples: faces that differ per sample and band,
// direct parts above the faces for some samples (their diffuse part is
// clamped at 0), and sunlit probabilities beyond both ends of [0, 1].
struct TransferOutput {
    // The four face lists hold one value per sample and band, while sunlit holds one per sample.
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;
};
// Values are stored band by band, sample k of band b at b * s + k. The number x = k * bands + b is
// not that index; it only gives each pair its own argument for the sine and cosine.
TransferOutput transfer_output(std::size_t s, std::size_t bands) {
    TransferOutput t;
    for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t k = 0; k < s; ++k) {
            const float x = static_cast<float>(k * bands + b);
            t.top.push_back(100.0f + 40.0f * std::sin(0.3f * x));
            t.bottom.push_back(20.0f + 10.0f * std::cos(0.7f * x));
            // Top faces lie between 60 and 140, so the 400 of every seventh sample exceeds the
            // total and its diffuse part would be negative without the clamp. The other direct
            // values stay between 10 and 50, below the face.
            t.direct_top.push_back(k % 7 == 0 ? 400.0f : 30.0f + 20.0f * std::sin(1.1f * x));
            t.direct_bottom.push_back(5.0f * static_cast<float>(k % 3));
        }
    }
    // Multiples of 11 are tested first, so sample 0, a multiple of both 11 and 13, gets 1.3.
    // Sample 13 gets -0.2, and the rest run from 0 to 0.9 by their last digit.
    for (std::size_t k = 0; k < s; ++k) t.sunlit.push_back(k % 11 == 0 ? 1.3f : k % 13 == 0 ? -0.2f : 0.1f * (k % 10));
    return t;
}

template <class T>
std::vector<T> download(const DeviceBuffer& b, std::size_t count) {
    std::vector<T> host(count);
    platform::copy_device_to_host(host.data(), b.get(), count * sizeof(T), "test download");
    return host;
}

TEST_F(TurbidStageKernels, TheRadiationAssemblyIsTheHostStagesStateAndGroups) {
    test::CubeDomain cube{150, 5, 1.7f};
    TurbidDomainRegistry domains;
    const std::uint64_t domain_id = build_turbid_domain(domains, cube.view, &sample).domain_id;
    const TurbidDomain& domain = find_turbid_domain(domains, domain_id);
    const std::size_t s = domain.sample_pool.samples.size(), bands = kWavelengths.size();
    const TurbidRadiationRequest r = request_for(domain);
    const TransferOutput t = transfer_output(s, bands);

    // The host stage.
    TurbidLeafRrtResultView view{t.top.data(), t.bottom.data(), t.direct_top.data(), t.direct_bottom.data(),
                                 t.sunlit.data(), s, bands};
    TurbidStateRegistry states;
    // The reference path: the host stage turns the transfer output into state values, and the
    // registry takes them in as a state of this domain.
    const TurbidStateToken token = build_turbid_state(states, domain, assemble_turbid_radiation_state(domain, r, view));
    const TurbidState& host = states.states.at(token.state_id);
    // Owner groups come from aggregating the registered state, whereas the device call below
    // returns them together with the state it writes.
    const std::vector<TurbidRadiationGroup> host_groups = aggregate_turbid_radiation(states, token, domains);

    // The device assembly over the same output.
    const DeviceBuffer samples = DeviceBuffer::upload(domain.sample_pool.samples, "samples", "samples");
    const DeviceBuffer offsets = DeviceBuffer::upload(domain.sample_pool.owner_offsets, "offsets", "offsets");
    const DeviceBuffer top = DeviceBuffer::upload(t.top, "t", "t"), bottom = DeviceBuffer::upload(t.bottom, "b", "b");
    const DeviceBuffer dtop = DeviceBuffer::upload(t.direct_top, "dt", "dt");
    const DeviceBuffer dbottom = DeviceBuffer::upload(t.direct_bottom, "db", "db");
    const DeviceBuffer sunlit = DeviceBuffer::upload(t.sunlit, "p", "p");
    // The state image has 32 planes of s floats.
    DeviceBuffer state = DeviceBuffer::allocate(32 * s * sizeof(float), "state");
    // The comparison covers all 32 planes, so any plane the assembly does not write has to read as
    // 0 and not as leftover memory.
    platform::device_memset(state.get(), 0, 32 * s * sizeof(float), "state clear");
    DeviceBuffer flags = DeviceBuffer::allocate(s * 4, "flags");
    // Three planes, total, top and bottom, each with a float per sample and band. The diffuse
    // buffer has the same shape.
    DeviceBuffer direct = DeviceBuffer::allocate(3 * s * bands * 4, "direct");
    DeviceBuffer diffuse = DeviceBuffer::allocate(3 * s * bands * 4, "diffuse");
    // The call works on raw device pointers: it writes the image, flags and spectra through the
    // last argument and returns the owner groups. The buffers keep ownership and must outlive it.
    const std::vector<TurbidRadiationGroup> groups = optix::assemble_turbid_radiation_state_device(
        {static_cast<const float*>(top.get()), static_cast<const float*>(bottom.get()),
         static_cast<const float*>(dtop.get()), static_cast<const float*>(dbottom.get()),
         static_cast<const float*>(sunlit.get())},
        static_cast<const TurbidLeafAreaSample*>(samples.get()), static_cast<const std::uint64_t*>(offsets.get()),
        static_cast<std::uint32_t>(s), 1, r.wavelengths, r.absorption_driver_fraction,
        {static_cast<float*>(state.get()), static_cast<std::uint32_t*>(flags.get()), static_cast<float*>(direct.get()),
         static_cast<float*>(diffuse.get())});

    // Vector equality on floats has no tolerance, so the device must do its arithmetic in a way
    // that gives the host's exact results. A NaN on either side would fail as well.
    EXPECT_EQ(download<float>(state, 32 * s), pack_turbid_state_host(host));
    EXPECT_EQ(download<std::uint32_t>(flags, s), pack_turbid_convergence(host));
    // The direct spectrum corresponds to the sunlit planes of the host spectrum, the diffuse one
    // to the shaded planes.
    EXPECT_EQ(download<float>(direct, 3 * s * bands),
              turbid_spectrum_planes(host.spectrum, kSunlitTotal, kSunlitTop, kSunlitBottom));
    EXPECT_EQ(download<float>(diffuse, 3 * s * bands),
              turbid_spectrum_planes(host.spectrum, kShadedTotal, kShadedTop, kShadedBottom));
    // Asserted first, since the lines below index element 0.
    ASSERT_EQ(groups.size(), host_groups.size());
    EXPECT_EQ(groups[0].leaf_area, host_groups[0].leaf_area);
    EXPECT_EQ(groups[0].p_sun, host_groups[0].p_sun);
    EXPECT_EQ(groups[0].support, host_groups[0].support);
    EXPECT_EQ(groups[0].absorbed_sw_direct, host_groups[0].absorbed_sw_direct);
    EXPECT_EQ(groups[0].absorbed_sw_diffuse, host_groups[0].absorbed_sw_diffuse);
    EXPECT_EQ(groups[0].absorbed_sw_expected, host_groups[0].absorbed_sw_expected);

    // Sample 0 reported a sunlit probability of 1.3: stored as 1.
    EXPECT_EQ(download<float>(state, 1)[0], 1.0f);
}

TEST_F(TurbidStageKernels, AFailedDeviceStepOfTheAssemblyFreesItsScratch) {
    test::CubeDomain cube{40, 5, 1.7f};
    TurbidDomainRegistry domains;
    const TurbidDomain& domain = find_turbid_domain(domains, build_turbid_domain(domains, cube.view, &sample).domain_id);
    const std::size_t s = domain.sample_pool.samples.size(), bands = kWavelengths.size();
    const TurbidRadiationRequest r = request_for(domain);
    const TransferOutput t = transfer_output(s, bands);
    const DeviceBuffer samples = DeviceBuffer::upload(domain.sample_pool.samples, "samples", "samples");
    const DeviceBuffer offsets = DeviceBuffer::upload(domain.sample_pool.owner_offsets, "offsets", "offsets");
    // One buffer stands in for all four face inputs, and one spectrum buffer below for both
    // outputs. That is enough here, because only messages and memory are checked, not values.
    const DeviceBuffer out = DeviceBuffer::upload(t.top, "t", "t");
    const DeviceBuffer sunlit = DeviceBuffer::upload(t.sunlit, "p", "p");
    DeviceBuffer state = DeviceBuffer::allocate(32 * s * sizeof(float), "state");
    DeviceBuffer flags = DeviceBuffer::allocate(s * 4, "flags");
    DeviceBuffer spectrum = DeviceBuffer::allocate(3 * s * bands * 4, "spectrum");
    const auto* f = static_cast<const float*>(out.get());
    const auto run = [&] {
        optix::assemble_turbid_radiation_state_device(
            {f, f, f, f, static_cast<const float*>(sunlit.get())},
            static_cast<const TurbidLeafAreaSample*>(samples.get()), static_cast<const std::uint64_t*>(offsets.get()),
            static_cast<std::uint32_t>(s), 1, r.wavelengths, r.absorption_driver_fraction,
            {static_cast<float*>(state.get()), static_cast<std::uint32_t*>(flags.get()),
             static_cast<float*>(spectrum.get()), static_cast<float*>(spectrum.get())});
    };
    // Counted after the test's own buffers exist, so returning to this number means the call
    // released exactly its own scratch.
    const std::size_t live = platform::emulated_platform_state().live_allocations;
    // skip is the number of matching calls let through before one fails.
    struct Step {
        const char* call;
        int skip;
        const char* message;
    };
    // With a skip of 2 the third cudaMalloc fails while two scratch arrays are already held, so
    // the cleanup has something to free. The third cudaMemcpy is the download of the aggregates,
    // after the kernels have run. The last two steps are named by the label of the device step
    // instead of a CUDA call.
    for (const Step& step : {Step{"cudaMalloc", 0, "CUDA Turbid state reduction: cudaMalloc failed"},
                             Step{"cudaMalloc", 2, "CUDA Turbid state reduction: cudaMalloc failed"},
                             Step{"cudaMemcpy", 0, "CUDA Turbid state reduction: radiation wavelength upload failed"},
                             Step{"cudaMemcpy", 2,
                                  "CUDA Turbid state reduction: radiation aggregate download failed"},
                             Step{"radiation state assembly", 0, "radiation state assembly"},
                             Step{"radiation aggregate", 0, "radiation aggregate"}}) {
        SCOPED_TRACE(step.call);
        platform::inject_failure(step.call, 0, step.skip);
        // Looks for the text anywhere in the message, so detail added around it does not matter.
        EXPECT_NE(test::message_of([&] { run(); }).find(step.message), std::string::npos);
        EXPECT_EQ(platform::emulated_platform_state().live_allocations, live);
    }
    // The same call succeeds once no failure is pending, which also shows that each injection
    // fired only once.
    EXPECT_NO_THROW(run());
    // A single absorption fraction cannot cover five bands, so the call is refused as an invalid
    // argument.
    EXPECT_THROW(optix::assemble_turbid_radiation_state_device(
                     {f, f, f, f, f}, static_cast<const TurbidLeafAreaSample*>(samples.get()),
                     static_cast<const std::uint64_t*>(offsets.get()), static_cast<std::uint32_t>(s), 1,
                     r.wavelengths, {0.5f},
                     {static_cast<float*>(state.get()), static_cast<std::uint32_t*>(flags.get()),
                      static_cast<float*>(spectrum.get()), static_cast<float*>(spectrum.get())}),
                 std::invalid_argument);
}

}  // namespace
