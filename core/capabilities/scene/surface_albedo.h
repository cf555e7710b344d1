// Which materials scatter photons, and the share of absorbed power a
// material gives to its absorption partition; what photon kernels book at
// every interaction (what a surface sends on is surface_albedo_from,
// core/transport/surface_shading.h).
//
// The scene-level forms work with any shading view of the scene's tables:
// the view's own resolve_surface_closure(view, material, query) and
// property_field_value(view, field, query, quantity, value) are found through
// the view's namespace.
#pragma once

#include <stdint.h>

#include "core/capabilities/scene/field_program_types.h"
#include "core/capabilities/scene/materials.h"
#include "core/physics/bsdf.h"
#include "core/physics/hd.h"
#include "core/physics/surface_closure.h"

namespace vorn::scene {

// Only the four built-in Surfaces (and their twins) scatter photons.
VORN_HD inline bool scatters_photons(const SceneMaterial& m) { return builtin_surface_material(m); }

// The absorption partition of surface closure `closure_index` (of `closures`,
// `closure_count` records) at the query's point and band: its
// absorption-partition field read as a spectral quantity-6 value. False (and
// 0) when the closure or its field is missing or the value is invalid.
template <class View, class Query>
VORN_HD bool material_absorption_partition(const View& view, const SurfaceClosure* closures,
                                           int64_t closure_count, int32_t closure_index, const Query& query,
                                           float& value) {
    value = 0.0f;
    if (closures == nullptr || closure_index < 0 || closure_index >= closure_count) return false;
    const int32_t field = closures[closure_index].absorption_partition;
    if (field < 0) return false;
    float v = 0.0f;
    if (!property_field_value(view, field, query, kQuantityAbsorptionPartition, v)) return false;
    value = v;
    return true;
}

}  // namespace vorn::scene
