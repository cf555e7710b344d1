// The active-media lists of the Turbid radiation stage: the owner lists a
// device expands over resident samples and the per-sample lists a host
// path uploads are one expansion, and a domain whose expansion outgrows a
// 32-bit device index is refused before any per-sample table is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/processes/turbid_radiation_stage.h"
#include "core/turbid/domain_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

TurbidDomain cube_domain(std::uint32_t budget) {
    test::CubeDomain cube{budget, 5};
    TurbidDomainRegistry registry;
    const std::uint64_t id =
        build_turbid_domain(registry, cube.view, [](const TurbidDomainView& v) {
            return test::sample_with_candidate_arithmetic(v);
        }).domain_id;
    return find_turbid_domain(registry, id);
}

TurbidRadiationRequest request_for(std::int32_t medium, std::int32_t instance) {
    TurbidRadiationRequest r;
    r.workflow_revision = 1;
    r.rays_per_sample = 4;
    r.max_depth = 4;
    r.wavelengths = {550.0f};
    r.band_widths = {10.0f};
    r.direct_irradiance = {100.0f};
    r.sky_radiance = {10.0f};
    TurbidRadiationOwner o;
    o.instance_id = 5;
    o.model_id = 6;
    o.medium_id = 7;
    o.transport_medium_id = medium;
    o.transport_instance_id = instance;
    r.owners = {o};
    r.reflectance = {0.1f};
    r.back_reflectance = {0.1f};
    r.transmittance = {0.05f};
    r.absorption_driver_fraction = {1.0f};
    return r;
}

TEST(TurbidActiveMedia, TheOwnerListsExpandToThePerSampleLists) {
    const TurbidDomain domain = cube_domain(24);
    const std::size_t s = domain.sample_pool.samples.size();
    ASSERT_GT(s, 0u);
    const TurbidRadiationRequest r = request_for(1, 3);
    const TurbidActiveMediaExpansion full = expand_turbid_active_media(domain, r, 2);
    const TurbidActiveMediaExpansion owners_only = expand_turbid_active_media(domain, r, 2, false);

    const TurbidOwnerActiveMedia& o = owners_only.owners;
    EXPECT_EQ(o.owner_medium_ids, std::vector<std::int32_t>{1});
    EXPECT_EQ(o.owner_instance_ids, std::vector<std::int32_t>{3});
    EXPECT_EQ(o.owner_active_offsets, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(o.owner_active_medium_ids, std::vector<std::int32_t>{1});
    EXPECT_EQ(o.owner_active_instance_ids, std::vector<std::int32_t>{3});
    EXPECT_EQ(o.expanded_total, s);
    EXPECT_TRUE(owners_only.samples.medium_ids.empty() && owners_only.samples.active_offsets.empty())
        << "no per-sample table when only the owner lists are asked for";

    // The per-sample lists are each sample's owner list, and the optics
    // are the same either way.
    const TurbidLeafSampleTables& t = full.samples;
    ASSERT_EQ(t.active_offsets.size(), s + 1);
    EXPECT_EQ(full.owners.expanded_total, t.active_medium_ids.size());
    for (std::size_t k = 0; k < s; ++k) {
        EXPECT_EQ(t.active_offsets[k + 1] - t.active_offsets[k], 1);
        EXPECT_EQ(t.active_medium_ids[k], 1);
        EXPECT_EQ(t.active_instance_ids[k], 3);
    }
    EXPECT_EQ(full.medium_reflectance, owners_only.medium_reflectance);
    EXPECT_EQ(full.medium_optics_given, owners_only.medium_optics_given);
}

TEST(TurbidActiveMedia, AnExpansionPastTheDeviceIndexIsRefusedBeforeAnySampleTable) {
    TurbidDomain domain = cube_domain(8);
    // An owner said to hold 2^31 samples: the expanded total exceeds the
    // index whether or not the per-sample tables are asked for, and the
    // refusal comes before any of them is made.
    domain.sample_pool.owner_offsets = {0, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1};
    for (const bool sample_tables : {false, true}) {
        EXPECT_EQ(message_of<std::overflow_error>(
                      [&] { expand_turbid_active_media(domain, request_for(0, 0), 1, sample_tables); }),
                  "Turbid radiation active-medium index overflow");
    }
    domain.sample_pool.owner_offsets = {0, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())};
    EXPECT_EQ(expand_turbid_active_media(domain, request_for(0, 0), 1, false).owners.expanded_total,
              static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        << "the largest index itself is allowed";
}

}  // namespace
