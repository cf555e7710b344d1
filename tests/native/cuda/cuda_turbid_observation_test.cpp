// The passive Turbid observation field of a CUDA scene: which resident
// fields a thermal or fluorescence launch sees, one field shown from its own
// buffers, several merged into cached buffers with global indices (reused
// only for exactly the fields and revisions they were made from, even when
// a key collides), the refusals of the merge, and a failed merge that
// leaves nothing cached.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/turbid_field_residency.h"
#include "backends/optix/scene/turbid_observation_fields.h"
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
using vorn::test::message_of;

struct TurbidObservationField : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

constexpr std::int64_t kInstances = 3;  // the synthesized parts are instances 0 and 1; 2 has no field

// Two cube domains (relation parts 0 and 1), a state of varied
// temperatures on each and a thermal field over each, resident with
// a map over kInstances instances. `same_owner`: the second domain's owner
// carries the first one's instance and model ids.
struct TwoFields {
    optix::TurbidResidency r;
    test::CubeDomain a{128, 5}, b{128, 11};
    std::vector<TurbidFieldToken> fields;

    explicit TwoFields(std::vector<std::vector<float>> wavelengths = {{8000, 10000}, {8500, 11000}},
                       bool same_owner = false) {
        a.view.domain_key = 1;
        b.view.domain_key = 2;
        if (same_owner) {
            b.component.instance_id = a.component.instance_id;
            b.component.model_id = a.component.model_id;
        }
        TurbidDomainRegistry domains = r.registry;
        const std::uint64_t ids[2] = {build_turbid_domain(domains, a.view, &sample).domain_id,
                                      build_turbid_domain(domains, b.view, &sample).domain_id};
        synthesize_turbid_relations(domains);
        optix::commit_turbid_domains(r, domains, turbid_domain_ids(domains));
        TurbidStateRegistry states = r.states;
        std::vector<TurbidStateToken> tokens;
        for (int d = 0; d < 2; ++d) {
            const TurbidDomain& domain = find_turbid_domain(r.registry, ids[d]);
            const std::size_t n = domain.sample_pool.samples.size();
            TurbidStateValues v;
            for (std::size_t i = 0; i < n; ++i) v.p_sun.push_back(static_cast<float>(i % 5) / 4.0f);
            for (auto* side : {&v.sunlit, &v.shaded}) {
                for (std::size_t code = 0; code < side->fields.size(); ++code) {
                    for (std::size_t i = 0; i < n; ++i)
                        side->fields[code].push_back(290.0f + 10.0f * std::sin(0.37f * static_cast<float>(i + code + d)));
                }
                side->converged.assign(n, 1);
            }
            tokens.push_back(build_turbid_state(states, domain, std::move(v)));
        }
        optix::commit_turbid_states(r, states);
        TurbidFieldRegistry staged = r.fields;
        TurbidFieldChannels temperature;
        temperature.source = temperature.direct = temperature.diffuse =
            static_cast<std::uint8_t>(TurbidStateField::temperature);
        for (int d = 0; d < 2; ++d) {
            const TurbidFieldToken t =
                build_turbid_field(staged, r.registry, r.states, tokens[d], temperature, std::uint64_t{1} << 40);
            attach_turbid_thermal_source(staged, t.field_id, r.registry, r.states, wavelengths[d], {0.97f});
            fields.push_back(staged.fields.at(t.field_id).token);
        }
        optix::commit_turbid_field(r, staged, kInstances);
    }

    const optix::ResidentFieldBuffers& entry(int d) const { return r.field_buffers.at(fields[d].field_id); }
    const TurbidField& field(int d) const { return r.fields.fields.at(fields[d].field_id); }

    // Drops field `d` from the resident set.
    void drop(int d) {
        TurbidFieldRegistry staged = r.fields;
        staged.domain_index.erase(fields[d].domain_id);
        staged.fields.erase(fields[d].field_id);
        optix::commit_turbid_field(r, staged, kInstances);
    }
};

template <class T>
std::vector<T> download(std::uint64_t address, std::size_t count) {
    std::vector<T> host(count);
    if (count > 0)
        platform::copy_device_to_host(host.data(), reinterpret_cast<const void*>(address), count * sizeof(T), "test");
    return host;
}

template <class T>
std::vector<T> download(const optix::DeviceBuffer& b) {
    return download<T>(b.address(), b.bytes() / sizeof(T));
}

bool empty(const scene::DeviceObservationField& v) {
    for (std::uint64_t b : v.buffers) {
        if (b != 0) return false;
    }
    return v.cell_count == 0 && v.owner_count == 0 && v.band_count == 0 && v.instance_map_length == 0;
}

TEST_F(TurbidObservationField, OneFieldIsShownFromItsOwnBuffersAndOnlyInItsMode) {
    TwoFields s;
    s.drop(1);
    optix::ObservationFieldBuffers merged;
    const std::size_t live = platform::emulated_platform_state().live_allocations;
    const scene::DeviceObservationField v = optix::select_observation_field(s.r, merged, 1, kInstances);
    const optix::ResidentFieldBuffers& e = s.entry(0);
    EXPECT_EQ(v.buffers[0], e.cells.address());
    EXPECT_EQ(v.buffers[2], e.bins.address());
    EXPECT_EQ(v.buffers[3], e.front_source.address());
    EXPECT_EQ(v.buffers[4], e.back_source.address());
    EXPECT_EQ(v.buffers[5], e.instance_map.address());
    EXPECT_EQ(v.cell_count, static_cast<std::int32_t>(s.field(0).cells.size()));
    EXPECT_EQ(v.owner_count, 1);
    EXPECT_EQ(v.band_count, 2);
    EXPECT_EQ(v.instance_map_length, kInstances);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, live);  // nothing copied
    EXPECT_TRUE(merged.tag.fields.empty());

    // Reflective and fluorescence launches see no thermal field.
    EXPECT_TRUE(empty(optix::select_observation_field(s.r, merged, 0, kInstances)));
    EXPECT_TRUE(empty(optix::select_observation_field(s.r, merged, 2, kInstances)));
    // Without resident fields there is nothing to see.
    s.drop(0);
    EXPECT_TRUE(empty(optix::select_observation_field(s.r, merged, 1, kInstances)));
}

TEST_F(TurbidObservationField, TwoFieldsAreMergedOnceWithGlobalIndices) {
    TwoFields s({{8000, 10000}, {8500, 11000}});
    optix::ObservationFieldBuffers merged;
    const scene::DeviceObservationField v = optix::select_observation_field(s.r, merged, 1, kInstances);
    const std::int32_t c0 = s.entry(0).cell_count, c1 = s.entry(1).cell_count;
    ASSERT_GT(c0, 1);
    ASSERT_GT(c1, 1);
    EXPECT_EQ(v.cell_count, c0 + c1);
    EXPECT_EQ(v.owner_count, 2);
    EXPECT_EQ(v.band_count, 2);
    EXPECT_EQ(v.instance_map_length, kInstances);
    EXPECT_EQ(v.buffers[0], merged.cells.address());

    // Instance 0 is the first field's owner, 1 the second's, 2 nobody's.
    EXPECT_EQ(download<std::int32_t>(merged.instance_map), (std::vector<std::int32_t>{0, 1, -1}));
    const auto cells = download<DeviceTurbidFieldCell>(merged.cells);
    const auto bounds = download<DeviceTurbidFieldBounds>(merged.bounds);
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(c0 + c1));
    EXPECT_EQ(cells[0].parent_index, -1);
    EXPECT_EQ(cells[static_cast<std::size_t>(c0)].parent_index, -1);
    for (std::size_t k = 1; k < static_cast<std::size_t>(c1); ++k) {
        const DeviceTurbidFieldCell& c = cells[static_cast<std::size_t>(c0) + k];
        EXPECT_EQ(c.owner_index, 1u);
        EXPECT_EQ(c.parent_index, s.field(1).cells[k].parent_index + c0);
    }
    EXPECT_EQ(bounds[1].first_cell, static_cast<float>(c0));
    EXPECT_EQ(bounds[1].end_cell, static_cast<float>(c0 + c1));

    // Bins and spectra are the two fields' own, one after the other.
    for (int d = 0; d < 2; ++d) {
        const optix::ResidentFieldBuffers& e = s.entry(d);
        const std::size_t at = d == 0 ? 0 : static_cast<std::size_t>(c0);
        const auto bins = download<DeviceTurbidFieldBin>(merged.bins);
        const auto own = download<DeviceTurbidFieldBin>(e.bins);
        EXPECT_EQ(0, std::memcmp(bins.data() + at * 32, own.data(), own.size() * sizeof(DeviceTurbidFieldBin)));
        const auto front = download<float>(merged.front_source), back = download<float>(merged.back_source);
        const auto own_front = download<float>(e.front_source), own_back = download<float>(e.back_source);
        EXPECT_EQ(std::vector<float>(front.begin() + static_cast<std::ptrdiff_t>(at * 64),
                                     front.begin() + static_cast<std::ptrdiff_t>(at * 64 + own_front.size())),
                  own_front);
        EXPECT_EQ(std::vector<float>(back.begin() + static_cast<std::ptrdiff_t>(at * 64),
                                     back.begin() + static_cast<std::ptrdiff_t>(at * 64 + own_back.size())),
                  own_back);
    }

    // The same selection again copies nothing: no allocation may happen.
    platform::inject_failure("cudaMalloc");
    const scene::DeviceObservationField again = optix::select_observation_field(s.r, merged, 1, kInstances);
    EXPECT_TRUE(platform::injected_failure_pending());
    platform::reset_emulated_platform();
    EXPECT_EQ(again.buffers[0], v.buffers[0]);
    EXPECT_EQ(again.buffers[3], v.buffers[3]);

    // A forced key collision: the cache claims to hold another selection
    // under this selection's key. It is rebuilt, not shown.
    std::vector<ObservationFieldId> ids = merged.tag.fields;
    merged.tag.fields[1].field_revision += 1;
    optix::select_observation_field(s.r, merged, 1, kInstances);
    EXPECT_EQ(merged.tag.fields, ids);
    EXPECT_EQ(download<std::int32_t>(merged.instance_map), (std::vector<std::int32_t>{0, 1, -1}));

    // Released, the buffers and the key are gone.
    merged.release();
    EXPECT_FALSE(merged.cells || merged.bins || merged.instance_map);
    EXPECT_TRUE(merged.tag.fields.empty());
}

TEST_F(TurbidObservationField, OwnersSharingInstanceAndModelIdsKeepTheirOwnHulls) {
    // The second domain's owner carries the first one's instance and model
    // ids (a legal relation): its medium still names its own relation
    // owner, so each field serves the hull of its own part.
    TwoFields shared({{8000, 10000}, {8000, 10000}}, true);
    optix::ObservationFieldBuffers merged;
    optix::select_observation_field(shared.r, merged, 1, kInstances);
    EXPECT_EQ(download<std::int32_t>(merged.instance_map), (std::vector<std::int32_t>{0, 1, -1}));
    shared.drop(0);
    const scene::DeviceObservationField one = optix::select_observation_field(shared.r, merged, 1, kInstances);
    EXPECT_EQ(download<std::int32_t>(one.buffers[5], kInstances), (std::vector<std::int32_t>{-1, 0, -1}));
}

TEST_F(TurbidObservationField, FieldsThatCannotBeMergedAreRefused) {
    optix::ObservationFieldBuffers merged;
    TwoFields bands({{8000, 10000}, {8000, 10000, 12000}});
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::select_observation_field(bands.r, merged, 1, kInstances); }),
              "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");

    // More cells than the owner bounds' float32 offsets address, in one
    // field or two merged, before anything is copied.
    const std::string cells = "Resident Turbid observation fields hold 16777217 cells; device cell offsets address "
                              "at most 16777216. No fallback was performed.";
    TwoFields large;
    large.r.field_buffers.at(large.fields[0].field_id).cell_count = 1 << 23;
    large.r.field_buffers.at(large.fields[1].field_id).cell_count = (1 << 23) + 1;
    EXPECT_EQ(message_of<std::overflow_error>([&] { optix::select_observation_field(large.r, merged, 1, kInstances); }),
              cells);
    EXPECT_TRUE(merged.tag.fields.empty());
    large.drop(0);
    large.r.field_buffers.at(large.fields[1].field_id).cell_count = (1 << 24) + 1;
    EXPECT_EQ(message_of<std::overflow_error>([&] { optix::select_observation_field(large.r, merged, 1, kInstances); }),
              cells);

    // A registered field without its device buffers.
    TwoFields lost;
    lost.r.field_buffers.erase(lost.fields[1].field_id);
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::select_observation_field(lost.r, merged, 1, kInstances); }),
              "Passive Turbid observation field is not resident. No fallback was performed.");
}

TEST_F(TurbidObservationField, AFailedMergeLeavesNothingCachedAndTheNextOneSucceeds) {
    TwoFields s;
    struct Case {
        const char* call;
        const char* message;
    };
    for (const Case& c : {Case{"cudaMalloc", "resident Turbid observation cell allocation failed"},
                          Case{"resident Turbid observation instance-map download", nullptr},
                          Case{"resident Turbid observation map upload", nullptr},
                          Case{"resident Turbid observation bin copy", nullptr},
                          Case{"resident Turbid observation spectral copy", nullptr}}) {
        optix::ObservationFieldBuffers merged;
        platform::inject_failure(c.call);
        const std::string message =
            message_of<std::runtime_error>([&] { optix::select_observation_field(s.r, merged, 1, kInstances); });
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_EQ(message.rfind(std::string("CUDA: ") + c.call + " - ", 0), 0u) << message;
        }
        EXPECT_TRUE(merged.tag.fields.empty()) << c.call;
        const scene::DeviceObservationField v = optix::select_observation_field(s.r, merged, 1, kInstances);
        EXPECT_EQ(v.owner_count, 2) << c.call;
        EXPECT_FALSE(merged.tag.fields.empty()) << c.call;
    }
}

}  // namespace
