// Domain build rules that Python cannot reach: the content hash and its
// confirmation against the stored descriptor, and the prefix check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/turbid/candidate.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/sampler.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

// A cube domain under key 1 (ids 3, 4, 5, 6, budget 16), and the sampler that
// draws it with the shared candidate arithmetic.
struct CubeRequest : test::CubeDomain {
    CubeRequest() : test::CubeDomain(16, 3) {}
};

// A plain function, so that its address can be handed to build_turbid_domain as the sampler.
TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

TEST(TurbidDomainBuild, ContentHashCoversWhereSamplesLieOnly) {
    CubeRequest a;
    const std::uint64_t h = hash_turbid_domain_content(TurbidDomainDescriptor(a.view));
    // Padding bytes of the component record (after the geometry kind and
    // after the orientation) do not enter the hash.
    CubeRequest b;
    auto* bytes = reinterpret_cast<unsigned char*>(&b.component);
    bytes[offsetof(TurbidComponent, boundary_geometry_kind) + 1] = 0xA5;
    // Fills the gap between the one-byte orientation and parent_medium_id. With offsets 100 and
    // 104, for instance, that is 104 - 100 - 1 = 3 bytes. A field added in this gap would be
    // overwritten and the test would no longer cover padding alone.
    std::memset(bytes + offsetof(TurbidComponent, closed_orientation) + 1, 0xA5,
                offsetof(TurbidComponent, parent_medium_id) - offsetof(TurbidComponent, closed_orientation) - 1);
    // From here on real fields change, yet the hash and the comparison must both still see equal
    // content.
    b.view.domain_key = 9;
    b.view.domain_revision = 7;
    b.view.sampling.seed = 3;
    b.view.sampling.sample_budget = 99;
    b.component.property_ids = {1, 2, 3, 4};
    EXPECT_EQ(hash_turbid_domain_content(TurbidDomainDescriptor(b.view)), h);
    EXPECT_TRUE(same_turbid_domain_content(TurbidDomainDescriptor(a.view), TurbidDomainDescriptor(b.view)));

    CubeRequest c;
    // Density does count as content, so going from 1 to 2 must change both the hash and the
    // comparison.
    c.component.leaf_area_density = 2;
    EXPECT_NE(hash_turbid_domain_content(TurbidDomainDescriptor(c.view)), h);
    EXPECT_FALSE(same_turbid_domain_content(TurbidDomainDescriptor(a.view), TurbidDomainDescriptor(c.view)));
}

TEST(TurbidDomainBuild, AHashCollisionDoesNotKeepAStalePool) {
    TurbidDomainRegistry registry;
    CubeRequest a;
    build_turbid_domain(registry, a.view, &sample);
    // Another density, whose hash the stored domain is made to carry: only
    // the descriptor comparison can tell the two apart.
    CubeRequest b;
    b.component.leaf_area_density = 3;
    // The reference is kept across the second build, so the weight check below relies on the
    // rebuild updating the entry for key 1 in place.
    TurbidDomain& stored = registry.domains.at(1);
    stored.content_hash = hash_turbid_domain_content(TurbidDomainDescriptor(b.view));
    const TurbidDomainRevisions r = build_turbid_domain(registry, b.view, &sample);
    // A count of 2 proves that the pool was built again. The geometry revision also moves to 2,
    // although the view still says 1.
    EXPECT_EQ(r.build_count, 2u);
    EXPECT_EQ(r.geometry_revision, 2u);
    // The weight is density times volume over budget, 3 * 1 / 16. A pool kept from the first build
    // would still show 1 / 16.
    EXPECT_EQ(stored.sample_pool.samples[0].weight, 3.0f / 16);
}

TEST(TurbidDomainBuild, PrefixCheckAndPropertyIds) {
    CubeRequest a;
    const TurbidSamplePool small = sample(a.view);
    a.view.sampling.sample_budget = 32;
    const TurbidSamplePool big = sample(a.view);
    // The larger budget must only append: the samples of the 16 budget have to reappear unchanged
    // at the front of the 32 budget pool.
    EXPECT_NO_THROW(check_sample_prefix_extension(small, big));
    EXPECT_EQ(message_of<std::runtime_error>([&] { check_sample_prefix_extension(big, small); }),
              "Turbid accepted prefix shrank");
    TurbidSamplePool moved = big;
    // One float step is enough to be refused, so the comparison is exact. Sample 3 is used because
    // it lies within the smaller pool's prefix.
    moved.samples[3].normal[0] = std::nextafter(moved.samples[3].normal[0], 2.0f);
    EXPECT_EQ(message_of<std::runtime_error>([&] { check_sample_prefix_extension(small, moved); }),
              "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
    TurbidSamplePool other_weight = big;
    // Weights are left out of the comparison because they depend on the budget and so change with
    // an extension.
    other_weight.samples[0].weight = 5;
    EXPECT_NO_THROW(check_sample_prefix_extension(small, other_weight));
    TurbidSamplePool no_owner = big;
    no_owner.owners.clear();
    // The offsets keep one entry more than there are owners, so the pool differs in its owner set
    // and not in a broken layout.
    no_owner.owner_offsets = {0};
    EXPECT_EQ(message_of<std::runtime_error>([&] { check_sample_prefix_extension(small, no_owner); }),
              "Turbid owner set changed during extension");
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  apply_turbid_property_ids(TurbidDomainDescriptor(a.view), no_owner);
              }),
              "Turbid property owner count changed");
}

TEST(TurbidDomainBuild, PrivateKeyDependsOnModelAndGeometryIdsOnly) {
    CubeRequest a, b;
    // Instance and medium ids change from 3 and 5 while model and geometry stay, so the key must
    // not move. Changing the geometry id from 6 to 7 below must move it.
    b.component.instance_id = 30;
    b.component.medium_id = 50;
    EXPECT_EQ(turbid_private_domain_key(&a.component, 1), turbid_private_domain_key(&b.component, 1));
    b.component.geometry_id = 7;
    EXPECT_NE(turbid_private_domain_key(&a.component, 1), turbid_private_domain_key(&b.component, 1));
}

}  // namespace
