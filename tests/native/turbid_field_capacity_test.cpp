// The cell capacity a device-assembled Turbid field is planned with under its
// hard budget, and the map from scene instances to field owners.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/turbid/field_capacity.h"
#include "core/turbid/field_device_records.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
const char* const kRoots = "Vulkan Turbid field hard budget cannot hold mandatory roots";

TurbidFieldCapacity plan(std::uint64_t budget, std::uint64_t owners, std::uint64_t samples, std::uint64_t instances,
                         std::uint64_t bands = 0, bool spectral = false) {
    return plan_turbid_field_capacity(budget, owners, samples, instances, bands, spectral, "Vulkan");
}

TEST(TurbidFieldCapacity, EveryOwnerGetsItsRootAndNoTreeMoreThanTenCellsPerSample) {
    // Three owners, five instances, 40 samples: fixed 4 x (5 + 24) bytes.
    const std::uint64_t fixed = 4 * (5 + 8 * 3);
    TurbidFieldCapacity p = plan(fixed + 3 * 1048, 3, 40, 5);
    EXPECT_EQ(p.fixed_bytes, fixed);
    EXPECT_EQ(p.bytes_per_cell, 1048u);
    EXPECT_EQ(p.cell_capacity, 3u);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { plan(fixed + 3 * 1048 - 1, 3, 40, 5); }), kRoots);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { plan(fixed - 1, 3, 40, 5); }), kRoots);
    // A generous budget stops at O + 10 x S.
    EXPECT_EQ(plan(kAllOnes / 2, 3, 40, 5).cell_capacity, 3u + 400u);
    // Between the two, what the budget holds.
    EXPECT_EQ(plan(fixed + 17 * 1048 + 1047, 3, 40, 5).cell_capacity, 17u);
    // Without instances the fixed bytes are the owners' 32 each.
    EXPECT_EQ(plan(96 + 3 * 1048, 3, 40, 0).fixed_bytes, 96u);
}

TEST(TurbidFieldCapacity, ASpectralSourceAddsTwoFloatsPerBinAndBand) {
    const TurbidFieldCapacity p = plan(kAllOnes / 2, 1, 10, 0, 3, true);
    EXPECT_EQ(p.bytes_per_cell, 1048u + 256u * 3u);
    EXPECT_EQ(turbid_field_capacity_bytes(p, 7), 7 * (1048u + 768u) + 32u);
    // Bands are ignored without a source.
    EXPECT_EQ(plan(kAllOnes / 2, 1, 10, 0, 3, false).bytes_per_cell, 1048u);
}

TEST(TurbidFieldCapacity, OverflowsAndTheOneDeviceCellLimitAreRefusedBeforeAnyBuffer) {
    EXPECT_EQ(message_of<std::overflow_error>([] { plan(kAllOnes, 1, 1, 0, (kAllOnes - 1048) / 256 + 1, true); }),
              "Vulkan Turbid observation field capacity overflow");
    EXPECT_NO_THROW(plan(kAllOnes, 1, 1, 0, (kAllOnes - 1048) / 256 - 1, true));
    EXPECT_EQ(message_of<std::overflow_error>([] { plan(kAllOnes, 1, (kAllOnes - 1) / 10 + 1, 0); }),
              "Vulkan Turbid field capacity planning overflow");
    // The capacity's 32 bins per cell keep 32-bit indices: 2^27 - 1 cells
    // is the most, whatever the budget and the samples allow.
    const std::uint64_t limit = kTurbidFieldMaxDeviceCells;
    EXPECT_EQ(limit * 32, 0xFFFFFFE0u);
    EXPECT_EQ(plan(32 + limit * 1048, 1, limit, 0).cell_capacity, limit);
    EXPECT_EQ(message_of<std::overflow_error>([&] { plan(32 + (limit + 1) * 1048, 1, limit, 0); }),
              "Vulkan Turbid field cell capacity exceeds device indexing");
    EXPECT_EQ(message_of<std::overflow_error>([] { plan(kAllOnes / 2, 1, std::uint64_t{1} << 32, 0); }),
              "Vulkan Turbid field cell capacity exceeds device indexing");
}

TEST(TurbidFieldInstanceMap, InstancesMapToTheirOwnersAndALaterOwnerWins) {
    TurbidField field;
    field.owners.resize(2);
    field.owners[0].instance_id = 7;
    field.owners[0].model_id = 1;
    field.owners[1].instance_id = 8;
    field.owners[1].model_id = 1;
    TurbidSceneRelations relations;
    relations.owners = {{11, 7, 1, 0, 0}, {12, 8, 1, 0, 0}};
    auto part = [](std::uint64_t owner, std::int32_t instance) {
        TurbidScenePart p;
        p.owner_id = owner;
        p.backend_instance_id = instance;
        return p;
    };
    // Instance 2 is claimed by both owners; instance 9 lies past the scene.
    relations.parts = {part(11, 0), part(11, 2), part(12, 2), part(12, 3), part(12, 9)};
    EXPECT_EQ(pack_turbid_field_instance_map(field, relations, 5), (std::vector<std::int32_t>{0, -1, 1, 1, -1}));
    EXPECT_TRUE(pack_turbid_field_instance_map(field, relations, 0).empty());
    relations.owners[1].owner_id = 0;
    EXPECT_EQ(message_of<std::runtime_error>([&] { pack_turbid_field_instance_map(field, relations, 5); }),
              "Turbid field owner has no authoritative scene relation. No fallback was performed.");
}

TEST(TurbidFieldInstanceMap, OwnersOfTwoDomainsSharingInstanceAndModelIdsKeepTheirOwnInstances) {
    // Two canopies whose owners both say instance 1, model 101 (a legal
    // relation): media 201 and 202, hulls at instances 3 and 4. The field of
    // the second canopy serves the second hull only.
    TurbidField field;
    field.owners.resize(1);
    field.owners[0].instance_id = 1;
    field.owners[0].model_id = 101;
    field.owners[0].medium_id = 202;
    TurbidSceneRelations relations;
    relations.owners = {{11, 1, 101, 201, 51}, {12, 1, 101, 202, 52}};
    TurbidScenePart first, second;
    first.owner_id = 11;
    first.backend_instance_id = 3;
    second.owner_id = 12;
    second.backend_instance_id = 4;
    relations.parts = {first, second};
    EXPECT_EQ(pack_turbid_field_instance_map(field, relations, 5), (std::vector<std::int32_t>{-1, -1, -1, -1, 0}));
    field.owners[0].medium_id = 201;
    EXPECT_EQ(pack_turbid_field_instance_map(field, relations, 5), (std::vector<std::int32_t>{-1, -1, -1, 0, -1}));
}

}  // namespace
