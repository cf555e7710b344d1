// Closed-boundary validation of Turbid owners: the offset tables that give
// each owner and part its vertices and triangles, and the checks that make a
// range a closed, two-manifold, self-intersection-free surface whose shells
// wind outward when outer and inward when they are cavities.
#pragma once

#include <cstdint>

#include "core/turbid/domain.h"

namespace vorn {

// Checks the per-owner and per-part offset tables; returns whether per-owner
// offsets are present.
bool validate_owner_geometry_offsets(const TurbidDomainView& view);

// Validates the ranges of owner `owner` (parts, then the whole owner when two
// part boxes overlap; or the whole owner; or, without per-owner offsets, the
// whole view once, for owner 0).
void validate_owner_boundary(const TurbidDomainView& view, std::uint64_t owner, bool per_owner_offsets);

// Validates vertices [vertex_begin, vertex_end) and triangles
// [triangle_begin, triangle_end) as the closed boundary of owner `owner`.
void validate_boundary_range(const TurbidDomainView& view, std::uint64_t owner, std::uint64_t vertex_begin,
                             std::uint64_t vertex_end, std::uint64_t triangle_begin, std::uint64_t triangle_end);

// The closed-boundary checks of one view, under the transform and
// orientation of each of its components.
void validate_closed_boundary(const TurbidDomainView& view);

}  // namespace vorn
