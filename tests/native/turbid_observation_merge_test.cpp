// Resident Turbid fields joined for one backward image: each field's cell
// and owner indices move past those of the fields before it, and no scene
// instance may belong to two of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/turbid/observation_merge.h"
#include "tests/native/test_support.h"

namespace {

using namespace vorn;
using vorn::test::message_of;

// `cells` cells over `owners` owners: cell 0 of each owner is its root, the
// others children of the owner's root; owner o's cells are consecutive.
TurbidObservationPart part(std::uint32_t cells, std::uint32_t owners, std::vector<std::int32_t> map) {
    TurbidObservationPart p;
    const std::uint32_t per_owner = cells / owners;
    for (std::uint32_t o = 0; o < owners; ++o) {
        const std::uint32_t first = o * per_owner, end = o + 1 == owners ? cells : first + per_owner;
        for (std::uint32_t c = first; c < end; ++c)
            p.cells.push_back({c, 0, c == first ? -1 : static_cast<std::int32_t>(first), o, c == first ? 0u : 1u, 1});
        p.bounds.push_back({{0, 0, 0}, static_cast<float>(first), {1, 1, 1}, static_cast<float>(end)});
    }
    p.instance_map = std::move(map);
    return p;
}

TEST(TurbidObservationMerge, TheSecondFieldsIndicesMovePastTheFirsts) {
    const TurbidObservationPart a = part(10, 2, {0, -1, -1, 1, -1}), b = part(5, 3, {-1, 2, -1, -1, 0});
    const TurbidObservationMerge m = merge_turbid_observation_records({a, b}, 5);
    EXPECT_EQ(m.cell_count, 15u);
    EXPECT_EQ(m.owner_count, 5u);
    EXPECT_EQ(m.cells_before, (std::vector<std::uint64_t>{0, 10}));
    ASSERT_EQ(m.cells.size(), 15u);
    ASSERT_EQ(m.bounds.size(), 5u);
    for (std::size_t c = 0; c < 10; ++c) {
        EXPECT_EQ(m.cells[c].parent_index, a.cells[c].parent_index);
        EXPECT_EQ(m.cells[c].owner_index, a.cells[c].owner_index);
    }
    for (std::size_t c = 0; c < 5; ++c) {
        const DeviceTurbidFieldCell& in = b.cells[c];
        const DeviceTurbidFieldCell& out = m.cells[10 + c];
        EXPECT_EQ(out.parent_index, in.parent_index < 0 ? -1 : in.parent_index + 10) << c;
        EXPECT_EQ(out.owner_index, in.owner_index + 2) << c;
        EXPECT_EQ(out.path_low, in.path_low);
        EXPECT_EQ(out.depth, in.depth);
    }
    for (std::size_t o = 0; o < 3; ++o) {
        EXPECT_EQ(m.bounds[2 + o].first_cell, b.bounds[o].first_cell + 10.0f);
        EXPECT_EQ(m.bounds[2 + o].end_cell, b.bounds[o].end_cell + 10.0f);
        EXPECT_EQ(m.bounds[2 + o].max[0], 1.0f);
    }
    EXPECT_EQ(m.bounds[1].end_cell, 10.0f);
    EXPECT_EQ(m.instance_map, (std::vector<std::int32_t>{0, 4, -1, 1, 2}));
}

TEST(TurbidObservationMerge, AnInstanceOfTwoFieldsAndAMapOfAnotherSceneAreRefused) {
    EXPECT_EQ(message_of<std::runtime_error>([] {
                  merge_turbid_observation_records({part(10, 2, {-1, -1, -1, 1}), part(5, 3, {-1, -1, -1, 0})}, 4);
              }),
              "A backend instance belongs to multiple resident Turbid observation domains");
    EXPECT_THROW(merge_turbid_observation_records({part(10, 2, {-1, -1, -1})}, 4), std::invalid_argument);
    // One field passes through unchanged.
    const TurbidObservationPart a = part(6, 3, {2, -1});
    const TurbidObservationMerge m = merge_turbid_observation_records({a}, 2);
    EXPECT_EQ(m.instance_map, a.instance_map);
    EXPECT_EQ(m.cells_before, std::vector<std::uint64_t>{0});
}

}  // namespace
