// The scene's optical turbid media and the material-to-medium map, and the
// lookups that the build and the ray queries make on them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/capabilities/scene/optical_turbid_medium.h"

namespace vorn::embree {

struct SceneMedia {
    std::vector<scene::OpticalTurbidMedium> records;
    std::vector<std::int32_t> material_medium_ids;

    // The medium a material maps to, or -1: the material must lie inside the
    // map and the entry inside the medium table.
    std::int32_t medium_for_material(std::int32_t material) const {
        if (material < 0 || static_cast<std::size_t>(material) >= material_medium_ids.size()) return -1;
        const std::int32_t medium = material_medium_ids[static_cast<std::size_t>(material)];
        if (medium < 0 || static_cast<std::size_t>(medium) >= records.size()) return -1;
        return medium;
    }
    bool is_homogeneous(std::int32_t medium) const {
        return medium >= 0 && static_cast<std::size_t>(medium) < records.size() &&
               records[static_cast<std::size_t>(medium)].medium_kind == 1;
    }
    bool any_homogeneous() const {
        for (const scene::OpticalTurbidMedium& m : records) {
            if (m.medium_kind == 1) return true;
        }
        return false;
    }
};

}  // namespace vorn::embree
