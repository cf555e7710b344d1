// The device assembly and lookup of resident Turbid fields against the host
// field build: bins, lookups and thermal sources of a resident canopy, the
// refusals of malformed sources, the fallback walk of the deepest trees, and
// device step failures that free the call's scratch arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backends/optix/kernels/turbid_field.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/device_buffer.h"
#include "backends/optix/scene/turbid_field_residency.h"
#include "core/physics/turbid_field_octree.h"
#include "core/processes/turbid_stage_staging.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/field_build.h"
#include "core/turbid/field_source.h"
#include "core/turbid/relation_coverage.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
namespace platform = optix::platform;
using optix::DeviceBuffer;
using vorn::test::message_of;

// The emulated platform is process-wide state holding the live-allocation count and any injected
// failure. Resetting it on both sides of a test matters because the last test here ends with a
// failure still pending, which would otherwise strike a later test's allocation or launch.
struct TurbidFieldKernels : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

// A resident cube domain of varied state values and its resident field.
struct Canopy {
    // The constructor fills this in dependency order: domain, then state, then field. Each step
    // copies a registry out of it, builds on the copy and commits the copy back, since the next
    // build reads the committed registries.
    optix::TurbidResidency r;
    test::CubeDomain request{400, 3};
    TurbidFieldToken field;

    // With `bands`, a radiation state whose spectra (three excitation
    // bands) are made resident as a radiation stage leaves them.
    explicit Canopy(bool bands = false) {
        // A low cap makes the octree split well past its first level. The bin test relies on this:
        // it requires more than nine cells, that is, more than a root and its eight children.
        request.view.sampling.max_samples_per_leaf_cell = 6;
        TurbidDomainRegistry domains = r.registry;
        const std::uint64_t domain_id = build_turbid_domain(domains, request.view, &sample).domain_id;
        synthesize_turbid_relations(domains);
        optix::commit_turbid_domains(r, domains, turbid_domain_ids(domains));
        // Looked up after the commit and in the residency's own registry, because the reference is
        // used below for the state build and must not point into the staged copy.
        const TurbidDomain& domain = find_turbid_domain(r.registry, domain_id);
        const std::size_t n = domain.sample_pool.samples.size();
        TurbidStateValues v;
        v.stage = 0;
        // Cycles through 0, 0.25, 0.5, 0.75 and 1, so that i = 7 gives 0.5. Both ends occur, which
        // brings in samples that are wholly sunlit and wholly shaded as well as mixed ones.
        for (std::size_t i = 0; i < n; ++i) v.p_sun.push_back(static_cast<float>(i % 5) / 4.0f);
        for (auto* side : {&v.sunlit, &v.shaded}) {
            // Keeps the two sides apart: shaded values lie within 280 to 300 and sunlit ones
            // within 292 to 312. A device sum that swapped the sides or ignored the sunlit
            // fraction would then miss the host's means.
            const float offset = side == &v.sunlit ? 12.0f : 0.0f;
            for (std::size_t code = 0; code < side->fields.size(); ++code) {
                for (std::size_t i = 0; i < n; ++i)
                    side->fields[code].push_back(offset + 290.0f +
                                                 10.0f * std::sin(0.37f * static_cast<float>(i + 3 * code)));
            }
            side->converged.assign(n, 1);
        }
        if (bands) {
            v.stage = static_cast<std::uint8_t>(TurbidStage::radiation);
            v.spectrum.wavelengths = {450.0f, 550.0f, 650.0f};
            v.spectrum.band_widths = {100.0f, 100.0f, 100.0f};
            // Six branches of three bands times n samples. The factor b + 2 gives the first five
            // branches different sequences over 1 to 7. In the last one the factor is 7, so the
            // remainder is zero and the flux is 1 throughout.
            for (std::size_t b = 0; b < 6; ++b) {
                for (std::size_t x = 0; x < 3 * n; ++x)
                    v.spectrum.branch_fluxes[b].push_back(1.0f + static_cast<float>((x * (b + 2)) % 7));
            }
            for (std::size_t i = 0; i < n; ++i) {  // phi_f, per side
                // Assigned by index, not appended: the loop above has already given this field n
                // values near 290, and a state needs one value per sample. The sunlit side gets
                // 0.010 to 0.018, the shaded side 0.020 to 0.023.
                v.sunlit.fields[10][i] = 0.01f + 0.001f * static_cast<float>(i % 9);
                v.shaded.fields[10][i] = 0.02f + 0.001f * static_cast<float>(i % 4);
            }
        }
        TurbidStateRegistry states = r.states;
        const TurbidStateToken state = build_turbid_state(states, domain, std::move(v));
        optix::commit_turbid_states(r, states);
        if (bands) {
            // Read back from the committed state, since the local values were moved into the
            // build. The device planes therefore come from the same spectrum that the host source
            // is computed from.
            const TurbidRadiationSpectrum& s = r.states.states.at(state.state_id).spectrum;
            optix::ResidentStateBuffers& e = r.state_buffers.at(state.state_id);
            e.direct_spectrum = DeviceBuffer::upload(turbid_spectrum_planes(s, kSunlitTotal, kSunlitTop, kSunlitBottom),
                                                     "direct", "direct");
            e.diffuse_spectrum = DeviceBuffer::upload(
                turbid_spectrum_planes(s, kShadedTotal, kShadedTop, kShadedBottom), "diffuse", "diffuse");
            // Has to equal the number of excitation wavelengths in the fluorescence test, because
            // a source whose bands do not match the resident ones is refused.
            e.band_count = 3;
        }
        TurbidFieldRegistry fields = r.fields;
        field = build_turbid_field(fields, r.registry, r.states, state, {}, std::uint64_t{1} << 40);
        optix::commit_turbid_field(r, fields, 0);
    }

    const TurbidField& host() const { return r.fields.fields.at(field.field_id); }
    const optix::ResidentFieldBuffers& entry() const { return r.field_buffers.at(field.field_id); }

    // T must divide the buffer's byte size exactly: the element count rounds down, while the copy
    // writes all the bytes.
    template <class T>
    std::vector<T> download(const DeviceBuffer& b) const {
        std::vector<T> out(b.bytes() / sizeof(T));
        platform::copy_device_to_host(out.data(), b.get(), b.bytes(), "test download");
        return out;
    }
};

// The tolerance scales with b, so the host value goes second. At rel = 1e-6 and b = 300 the values
// may differ by 3e-4; at rel = 0 just the 1e-30 floor is left, which amounts to equality. A NaN on
// either side fails.
bool close(float a, float b, double rel) { return std::fabs(double(a) - double(b)) <= rel * std::fabs(double(b)) + 1e-30; }

TEST_F(TurbidFieldKernels, DeviceBinsAreTheHostBuildsLeavesExactlyAndItsAncestorsWithinRounding) {
    Canopy c;
    const TurbidField& host = c.host();
    const std::vector<DeviceTurbidFieldBin> expected = pack_turbid_field_bins(host.cells);
    const std::vector<DeviceTurbidFieldBin> device = c.download<DeviceTurbidFieldBin>(c.entry().bins);
    ASSERT_EQ(device.size(), expected.size());
    ASSERT_GT(host.cells.size(), 9u);  // split into several levels
    std::size_t populated = 0, interior = 0;
    for (std::size_t k = 0; k < device.size(); ++k) {
        const DeviceTurbidFieldBin &d = device[k], &h = expected[k];
        // Bins are stored cell after cell, 32 to a cell, so the quotient is the cell and the
        // remainder the orientation bin: k = 70 is bin 6 of cell 2. Whether that cell is a leaf
        // decides the tolerance below.
        const TurbidFieldCell& cell = host.cells[k / kTurbidFieldBinCount];
        EXPECT_EQ(d.sample_count, h.sample_count) << k;
        EXPECT_EQ(d.zero, 0u);
        populated += h.weight > 0 ? 1 : 0;
        interior += cell.leaf == 0 && h.weight > 0 ? 1 : 0;
        // Leaves sum the same samples in the same order as the host.
        const double rel = cell.leaf != 0 ? 0.0 : 1e-6;
        for (auto [a, b] : std::initializer_list<std::pair<float, float>>{
                 {d.weight, h.weight}, {d.source_mean, h.source_mean}, {d.direct_mean, h.direct_mean},
                 {d.diffuse_mean, h.diffuse_mean}, {d.source_second_moment, h.source_second_moment}})
            EXPECT_TRUE(close(a, b, rel)) << k << ": " << a << " vs " << b;
        // The variance is a small difference of rolled-up means.
        EXPECT_NEAR(d.source_variance, h.source_variance, cell.leaf != 0 ? 0.0 : 1e-6 * h.source_second_moment) << k;
    }
    // A cell has 32 bins, so more than 32 populated interior bins means that at least two interior
    // cells were rolled up. The next check then requires populated leaf bins too; without both,
    // the loop could pass on empty data.
    EXPECT_GT(interior, 32u);
    EXPECT_GT(populated, interior);
    // Shows that the commit ran the device assembly, once, and that the bins compared above are
    // its result.
    EXPECT_EQ(c.r.field_counters.device_assembly_count, 1u);
}

TEST_F(TurbidFieldKernels, DeviceLookupsAreTheHostMatchesAtEverySampleAndBin) {
    Canopy c;
    const TurbidField& host = c.host();
    const TurbidDomain& domain = find_turbid_domain(c.r.registry, host.token.domain_id);
    const std::vector<DeviceTurbidFieldBin> bins = pack_turbid_field_bins(host.cells);
    std::size_t fallbacks = 0;
    for (const TurbidLeafAreaSample& s : domain.sample_pool.samples) {
        // Steps through bins 0, 5, 10 and so on to 30. The normal is taken at a bin's centre, away
        // from its edges, so that narrowing it to float does not move it to a neighbouring bin.
        for (int b = 0; b < kTurbidFieldBinCount; b += 5) {
            const physics::Vec3d n = physics::turbid_orientation_bin_centre(b);
            const float normal[3] = {float(n.x), float(n.y), float(n.z)};
            const TurbidFieldCellMatch m = match_turbid_field_cell(host, 0, s.position, normal);
            for (TurbidFieldChannel ch :
                 {TurbidFieldChannel::source, TurbidFieldChannel::direct, TurbidFieldChannel::diffuse}) {
                // A negative index means that no cell from the matched one up to the root has
                // weight in this bin. The device must refuse the same points, with an exact
                // message, and not return a zero mean.
                if (m.answering < 0) {
                    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                                  optix::lookup_resident_turbid_field(c.r, c.field, s.position, normal, ch, nullptr);
                              }),
                              "Turbid field lookup has no populated spatial/orientation ancestor");
                    continue;
                }
                const TurbidFieldLookup d =
                    optix::lookup_resident_turbid_field(c.r, c.field, s.position, normal, ch, nullptr);
                const TurbidFieldCell& answering = host.cells[static_cast<std::size_t>(m.answering)];
                EXPECT_EQ(d.matched_depth, host.cells[m.matched].depth);
                EXPECT_EQ(d.fallback_depth, answering.depth);
                EXPECT_TRUE(close(d.value, turbid_field_bin_mean(answering.bins[m.bin], ch),
                                  answering.leaf != 0 ? 0.0 : 1e-6));
                // Counts answers that came from an ancestor of the matched cell. The final check
                // needs some, or the comparison would never have exercised the walk towards the
                // root.
                fallbacks += d.fallback_depth < d.matched_depth ? 1 : 0;
            }
        }
    }
    EXPECT_GT(fallbacks, 0u);
}

TEST_F(TurbidFieldKernels, AThermalSourceIsAssembledOnTheDeviceAsTheHostAssemblesIt) {
    Canopy c;
    TurbidFieldRegistry staged = c.r.fields;
    attach_turbid_thermal_source(staged, c.field.field_id, c.r.registry, c.r.states, {1.0f, 8000.0f, 10500.0f},
                                 {0.97f});
    // A copy, so the comparison holds the host's own spectra whatever the commit does with the
    // staged registry.
    const TurbidField host = staged.fields.at(c.field.field_id);
    optix::commit_turbid_field(c.r, staged, 0);
    TurbidFieldToken token = host.token;
    const TurbidFieldSources device = optix::download_turbid_field_sources(c.r, token);
    ASSERT_EQ(device.front.size(), host.spectral_source_front.size());
    std::size_t nonzero = 0;
    for (std::size_t k = 0; k < device.front.size(); ++k) {
        EXPECT_TRUE(close(device.front[k], host.spectral_source_front[k], 1e-5)) << k;
        // A single emissivity serves both faces, so the two sources must be identical and not
        // merely close.
        EXPECT_EQ(device.back[k], device.front[k]);
        // 1 nm at leaf temperatures: far beyond the exponent's cut-off.
        if (k % 3 == 0) {
            // Bands vary fastest, so every third value belongs to the 1 nm band. Near 300 K its
            // Planck exponent is about 48000, against about 6 at 8000 nm, and the result has to be
            // an exact zero.
            EXPECT_EQ(device.front[k], 0.0f);
        }
        nonzero += device.front[k] > 0 ? 1 : 0;
    }
    EXPECT_GT(nonzero, 64u);
}

TEST_F(TurbidFieldKernels, AFluorescenceSourceIsAssembledOnTheDeviceFromTheResidentSpectra) {
    Canopy c(true);
    TurbidFieldRegistry staged = c.r.fields;
    TurbidSifInputs in;
    in.emission_wavelengths = {740.0f, 760.0f};
    in.excitation_wavelengths = {450.0f, 550.0f, 650.0f};
    // Six entries for two emission by three excitation wavelengths. The two matrices differ so
    // that front and back sources differ; the count of differing faces below confirms it, as a
    // swap of equal faces would go unnoticed.
    in.first_matrix = {0.1f, 0.2f, 0.3f, 0.05f, 0.0f, 0.4f};
    in.second_matrix = {0.7f, 0.1f, 0.0f, 0.2f, 0.6f, 0.1f};
    attach_turbid_sif_source(staged, c.field.field_id, c.r.registry, c.r.states, in);
    const TurbidField host = staged.fields.at(c.field.field_id);
    optix::commit_turbid_field(c.r, staged, 0);
    const TurbidFieldSources device = optix::download_turbid_field_sources(c.r, host.token);
    ASSERT_EQ(device.front.size(), host.spectral_source_front.size());
    std::size_t faces_differ = 0, nonzero = 0;
    for (std::size_t k = 0; k < device.front.size(); ++k) {
        EXPECT_TRUE(close(device.front[k], host.spectral_source_front[k], 1e-5)) << k;
        EXPECT_TRUE(close(device.back[k], host.spectral_source_back[k], 1e-5)) << k;
        faces_differ += device.front[k] != device.back[k] ? 1 : 0;
        nonzero += device.front[k] > 0 ? 1 : 0;
    }
    EXPECT_GT(faces_differ, 64u);
    EXPECT_GT(nonzero, 64u);
}

// A chain of one cell per depth, 0 to 10, in one owner whose box is the unit
// cube: the deepest cell a point near the origin can reach.
struct Chain {
    std::vector<DeviceTurbidFieldCell> cells;
    // The fourth and last numbers are the owner's first cell and the end of its cells, stored as
    // floats. The end is exclusive: 11 for the cells 0 to 10.
    DeviceTurbidFieldBounds bounds{{0, 0, 0}, 0.0f, {1, 1, 1}, 11.0f};
    std::vector<DeviceTurbidFieldBin> bins;
    Chain() {
        for (std::uint32_t d = 0; d <= 10; ++d)
            cells.push_back({0u, 0u, d == 0 ? -1 : static_cast<std::int32_t>(d - 1), 0u, d, 1u});
        bins.assign(cells.size() * kTurbidFieldBinCount, DeviceTurbidFieldBin{});
    }
};

TEST_F(TurbidFieldKernels, TheFallbackWalkReachesTheRootOfTheDeepestLeafAndStopsAtABrokenChain) {
    Chain t;
    // The root alone is populated, and its means differ (7, 8 and 9), so reading the wrong channel
    // shows: the direct lookup must give 8.
    t.bins[0 * kTurbidFieldBinCount + 0] = {2.0f, 7.0f, 8.0f, 9.0f, 49.0f, 0.0f, 3u, 0u};
    // A cell at depth 10 is 1/1024 wide, about 9.8e-4, so a point at 1e-4 on each axis lies in the
    // first one. The upward normal falls in bin 0, the sideways one in a bin that is empty all
    // along the chain.
    const float p[3] = {1e-4f, 1e-4f, 1e-4f}, up[3] = {0, 0, 1}, side[3] = {1, 0, 0};
    // Uploads the chain afresh on each call, so later edits to the cells or bins reach the device.
    auto lookup = [&](const float* normal) {
        const DeviceBuffer cells = DeviceBuffer::upload(t.cells, "cells", "cells");
        const DeviceBuffer bounds = DeviceBuffer::upload(std::vector<DeviceTurbidFieldBounds>{t.bounds}, "b", "b");
        const DeviceBuffer bins = DeviceBuffer::upload(t.bins, "bins", "bins");
        return optix::lookup_turbid_field_device(static_cast<const DeviceTurbidFieldCell*>(cells.get()),
                                                 static_cast<const DeviceTurbidFieldBounds*>(bounds.get()),
                                                 static_cast<const DeviceTurbidFieldBin*>(bins.get()), 1,
                                                 static_cast<std::uint32_t>(t.cells.size()), 0, p, normal,
                                                 TurbidFieldChannel::direct);
    };
    const TurbidFieldLookup r = lookup(up);
    EXPECT_EQ(r.value, 8.0f);
    EXPECT_EQ(r.matched_depth, 10u);
    EXPECT_EQ(r.fallback_depth, 0u);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lookup(side); }),
              "Turbid field lookup has no populated spatial/orientation ancestor");

    // The host walk answers from the same root.
    TurbidField host;
    host.owner_bounds.resize(1);
    host.owner_bounds[0].max[0] = host.owner_bounds[0].max[1] = host.owner_bounds[0].max[2] = 1;
    host.owner_cell_offsets = {0, t.cells.size()};
    for (const DeviceTurbidFieldCell& d : t.cells) {
        TurbidFieldCell cell;
        cell.parent_index = d.parent_index;
        cell.depth = d.depth;
        host.cells.push_back(cell);
    }
    // Weight alone marks a bin as populated; the means can stay at their defaults, since the check
    // is on the answering cell and not on a value.
    host.cells[0].bins[0].weight = 2;
    EXPECT_EQ(match_turbid_field_cell(host, 0, p, up).answering, 0);

    // A cycle in the parent chain answers nothing rather than walking on.
    t.cells[10].parent_index = 10;
    // Emptying the root leaves nothing populated in the chain, so a correct walk can end in
    // nothing but the refusal.
    t.bins[0] = DeviceTurbidFieldBin{};
    t.bins[10 * kTurbidFieldBinCount] = {};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { lookup(up); }),
              "Turbid field lookup has no populated spatial/orientation ancestor");
}

// Malformed sources are refused before any device work.
TEST_F(TurbidFieldKernels, MalformedObservationSourcesAreRefusedBeforeAnyDeviceWork) {
    float front = 0, back = 0;
    auto assemble = [&](const optix::TurbidObservationSource& s, const float* spectrum, std::uint32_t bands) {
        // The null arrays and the one-float outputs are usable just because the source is checked
        // first: a call that got past the checks would work on null pointers.
        optix::assemble_turbid_observation_spectra(nullptr, nullptr, spectrum, spectrum, bands, nullptr, nullptr,
                                                   nullptr, nullptr, &front, &back, 1, 1, 1, s);
    };
    const std::size_t live = platform::emulated_platform_state().live_allocations;
    optix::TurbidObservationSource thermal;
    thermal.kind = 1;
    thermal.wavelengths = {8000, 9000, 10000};
    thermal.emissivity = {0.9f, 0.95f};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble(thermal, nullptr, 0); }),
              "invalid OptiX thermal emissivity");
    // The copy keeps the unfit emissivity, two values for three wavelengths, so the message
    // expected here also shows that the kind is checked before it.
    optix::TurbidObservationSource none = thermal;
    none.kind = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble(none, nullptr, 0); }),
              "invalid OptiX Turbid observation source");

    optix::TurbidObservationSource sif;
    sif.kind = 2;
    sif.wavelengths = {740, 760};
    sif.excitation_wavelengths = {450, 550, 650};
    // Two emission by three excitation wavelengths need six entries, so five are refused. With six
    // set further down, the null spectrum is the remaining cause, and it is reported with the same
    // message.
    sif.forward.assign(5, 1.0f);
    sif.backward.assign(5, 1.0f);
    const float spectrum[1] = {0};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble(sif, spectrum, 3); }),
              "invalid OptiX SIF source matrices");
    sif.forward.assign(6, 1.0f);
    sif.backward.assign(6, 1.0f);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble(sif, nullptr, 3); }),
              "invalid OptiX SIF source matrices");
    // A spectrum of another band count would be read out of step.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble(sif, spectrum, 2); }),
              "Turbid SIF source requires matching resident radiation bands");
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, live);
}

// Every device step of the bin assembly, failed in turn, names its step and
// frees the scratch arrays.
TEST_F(TurbidFieldKernels, AFailedDeviceStepNamesItselfAndFreesItsScratch) {
    Canopy c;
    const optix::ResidentFieldBuffers& e = c.entry();
    const optix::ResidentDomainBuffers& d = c.r.domains.begin()->second;
    const optix::ResidentStateBuffers& s = c.r.state_buffers.begin()->second;
    const TurbidDomain& domain = find_turbid_domain(c.r.registry, c.field.domain_id);
    auto assemble = [&] {
        optix::assemble_turbid_field(static_cast<const TurbidLeafAreaSample*>(d.samples.get()),
                                     static_cast<const float*>(s.values.get()),
                                     static_cast<const std::uint64_t*>(d.owner_offsets.get()),
                                     static_cast<const DeviceTurbidFieldCell*>(e.cells.get()),
                                     static_cast<const DeviceTurbidFieldBounds*>(e.bounds.get()),
                                     static_cast<DeviceTurbidFieldBin*>(e.bins.get()),
                                     static_cast<std::uint32_t>(domain.sample_pool.samples.size()), 1,
                                     static_cast<std::uint32_t>(e.cell_count), {});
    };
    // Taken once the canopy is resident, so its own buffers are in the baseline and any excess
    // after a failure is scratch that was not freed.
    const std::size_t live = platform::emulated_platform_state().live_allocations;
    // Each row gives the call, how many such calls succeed before the failing one, and the step to
    // be named. Launches 0 and 1 are the keys and the reduction; 2 and 11 are the first and last
    // of ten rollups. Failing the second allocation tests that the first is released.
    const std::vector<std::tuple<const char*, int, const char*>> steps = {
        {"cudaMalloc", 0, "scratch allocation"},
        {"cudaMalloc", 1, "scratch allocation"},
        {"cudaLaunchKernel", 0, "Morton/orientation key launch"},
        {"cudaLaunchKernel", 1, "field reduction launch"},
        {"cudaLaunchKernel", 2, "field ancestor rollup launch"},
        {"cudaLaunchKernel", 11, "field ancestor rollup launch"},
        {"cudaDeviceSynchronize", 0, "field assembly synchronization"}};
    for (const auto& [call, skip, step] : steps) {
        platform::inject_failure(call, 0, skip);
        EXPECT_EQ(message_of<std::runtime_error>(assemble),
                  std::string("CUDA Turbid field: ") + step + " failed: unknown error")
            << call << " " << skip;
        EXPECT_EQ(platform::emulated_platform_state().live_allocations, live);
    }
    // Twelve launches in all: no thirteenth to fail.
    platform::inject_failure("cudaLaunchKernel", 0, 12);
    assemble();
    // Still pending means that no thirteenth launch took place. Together with the failure at skip
    // 11 above, this fixes the count at twelve, so a change in the number of rollup passes has to
    // be reflected here.
    EXPECT_TRUE(platform::injected_failure_pending());
}

}  // namespace
