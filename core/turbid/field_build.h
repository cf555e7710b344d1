// Building a domain's Turbid field from one of its states: the owners' boxes
// from the scene relations, one octree per owner split until no leaf holds
// more samples than the domain's leaf-cell cap, every step held to a hard
// byte budget, and the 32 orientation bins of every cell filled from the
// state's host values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/turbid/field.h"

namespace vorn {

// Bytes of a field with `cells` cells and `owners` owners: 1576 per cell,
// 24 + 24 per owner (identity and bounds) and 8 per owner offset (owners +
// 1). Overflow throws std::overflow_error ("<part> byte overflow").
std::uint64_t turbid_field_resident_bytes(std::uint64_t cells, std::uint64_t owners);

// Device records carry owner cell offsets as float32, exact up to 2^24: a
// cell with a larger index cannot be addressed (std::invalid_argument).
inline constexpr std::uint64_t kTurbidFieldMaxCells = std::uint64_t{1} << 24;
void check_turbid_field_cell_index(std::uint64_t index);

// Builds (or keeps) the field of the state's domain in the staged registry
// and returns its token. The same state revision, channels and budget keep
// the current field untouched; otherwise the field is rebuilt under its id
// with the next revision, or made under a new id. On failure `fields` is
// unchanged.
//
// With `device_topology` (the pending topology source of a module that
// assembles its octrees on the device, "vulkan.slang.pending") no host plan
// is made: the record holds no cells, no offsets and no byte checks, and its
// commit plans the cells under the budget with that module's own byte model.
TurbidFieldToken build_turbid_field(TurbidFieldRegistry& fields, const TurbidDomainRegistry& domains,
                                    const TurbidStateRegistry& states, const TurbidStateToken& state_token,
                                    const TurbidFieldChannels& channels, std::uint64_t memory_budget,
                                    const char* device_topology = nullptr);

// Leaves a field's topology to its module's device assembly: sets the
// pending flag and `source` as its topology source, with no cells, offsets
// or summary values (a committed field given a new source goes back to the
// device this way).
void leave_turbid_field_topology_to_device(TurbidField& field, const char* source);

// The union of the bounds of each owner's parts in the scene relations.
void resolve_turbid_field_owner_bounds(TurbidField& field, const TurbidDomain& domain,
                                       const TurbidSceneRelations& relations);

// The largest leaf sample count and, with `fallbacks`, the (leaf, bin) pairs
// empty in the leaf but populated in an ancestor, with the first one's leaf
// centre and bin direction; `populated(cell, bin)` says whether a bin holds
// leaf area (the host bins, or a device field's read back).
void summarise_turbid_field_leaves(TurbidField& field, const std::function<bool(std::size_t, int)>& populated,
                                   bool fallbacks);

// The cells, owner offsets and summary values of the field over the
// domain's samples; with host values the bins are filled from the state.
void plan_turbid_field_topology(TurbidField& field, const TurbidDomain& domain, const TurbidState& state,
                                bool host_values);

}  // namespace vorn
