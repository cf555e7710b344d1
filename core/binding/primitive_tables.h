// The Python primitive getters of every scene manager, read from the world
// primitive table (one row per global primitive).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/capabilities/scene/world_primitives.h"

namespace vorn::binding {

using WorldPrimitiveTable = std::vector<scene::WorldPrimitive>;

pybind11::array_t<std::int32_t> primitive_material_ids(const WorldPrimitiveTable& table);
pybind11::array_t<float> primitive_areas(const WorldPrimitiveTable& table);
// (N, 3) unit geometric normals.
pybind11::array_t<float> primitive_normals(const WorldPrimitiveTable& table);
// "vertices" (N, 3, 3), "normals", "areas", "material_ids", "instance_ids",
// "primitive_ids" (triangle index within the mesh).
pybind11::dict primitive_geometry(const WorldPrimitiveTable& table);

}  // namespace vorn::binding
