// How much of the power reaching a surface point leaves it again (its
// diffuse albedo), and the share of absorbed power a material gives to its
// absorption partition; what photon kernels book at every interaction.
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

// Albedo of material m at the query's point, band and side (the query carries
// the band's wavelength and the back-face flag); 0 for a material that does
// not scatter or whose closure is invalid there.
template <class View, class Query>
VORN_HD float surface_diffuse_albedo(const View& view, const SceneMaterial& m, const Query& query) {
    if (!scatters_photons(m)) return 0.0f;
    return physics::closure_diffuse_albedo(resolve_surface_closure(view, m, query));
}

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
