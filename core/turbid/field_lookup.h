// Looking a resident Turbid field up at a point and a leaf normal: the owner
// whose closed parts contain the point (or the one a selector names), the
// deepest cell of its octree that contains the point, and the orientation
// bin of the normal, falling back to the nearest ancestor whose bin holds
// samples.
#pragma once

#include <cstdint>

#include "core/turbid/field.h"

namespace vorn {

// Names one scene owner and, through the resolved alias medium (all-ones:
// the parts without an alias), the group of its parts to test.
struct TurbidFieldSelector {
    std::uint64_t owner_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t resolved_alias_medium_id = 0;
};

enum class TurbidFieldChannel : std::uint8_t { source = 0, direct = 1, diffuse = 2 };

struct TurbidFieldLookup {
    float value = 0;
    std::uint32_t matched_depth = 0;
    std::uint32_t fallback_depth = 0;
};

// Whether the closed surface of `part` encloses p: within its bounds (1e-6
// slack) and with a solid angle sum above 2 pi; a point on a vertex is inside.
bool owner_contains_point(const TurbidSceneRelations& relations, const TurbidScenePart& part, const float p[3]);

// The index into the field's owner list of the owner that serves the point;
// throws std::invalid_argument when none does, or more than one without a
// selector.
std::uint32_t select_turbid_field_owner(const TurbidField& field, const TurbidDomainRegistry& domains,
                                        const float point[3], const TurbidFieldSelector* selector);

// The cells a point and a normal reach in owner `owner`'s octree: the deepest
// cell containing the point, and the cell (itself or its nearest ancestor)
// whose bin of the normal holds samples, -1 when no cell on the way does.
struct TurbidFieldCellMatch {
    std::uint64_t matched = 0;
    std::int64_t answering = -1;
    int bin = 0;
};
TurbidFieldCellMatch match_turbid_field_cell(const TurbidField& field, std::uint32_t owner, const float point[3],
                                             const float normal[3]);

// The mean of a channel in a bin with samples, as float32.
float turbid_field_bin_mean(const TurbidFieldBin& bin, TurbidFieldChannel channel);

}  // namespace vorn
