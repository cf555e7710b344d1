/*
 * Copies the world primitive table into new NumPy arrays, one row per table entry and in table
 * order, so index i means the same primitive in every array. Scalar columns go through one
 * template, while points and normals are written as runs of three floats. An empty table gives
 * arrays with zero rows.
 */
#include "core/binding/primitive_tables.h"

#include <cstddef>

namespace py = pybind11;

namespace vorn::binding {

namespace {

// The member pointer picks the column, and its type T also sets the array's dtype, so an integer
// field stays integer.
template <typename T>
py::array_t<T> primitive_column(const WorldPrimitiveTable& table, T scene::WorldPrimitive::*member) {
    py::array_t<T> out(static_cast<py::ssize_t>(table.size()));
    T* dst = out.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) dst[i] = table[i].*member;
    return out;
}

void put_point(float* dst, const physics::Vec3& p) {
    dst[0] = p.x;
    dst[1] = p.y;
    dst[2] = p.z;
}

}  // namespace

py::array_t<std::int32_t> primitive_material_ids(const WorldPrimitiveTable& table) {
    return primitive_column(table, &scene::WorldPrimitive::material_id);
}

py::array_t<float> primitive_areas(const WorldPrimitiveTable& table) {
    return primitive_column(table, &scene::WorldPrimitive::area);
}

py::array_t<float> primitive_normals(const WorldPrimitiveTable& table) {
    py::array_t<float> out({static_cast<py::ssize_t>(table.size()), py::ssize_t{3}});
    float* dst = out.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) put_point(dst + 3 * i, table[i].normal);
    return out;
}

py::dict primitive_geometry(const WorldPrimitiveTable& table) {
    py::array_t<float> vertices({static_cast<py::ssize_t>(table.size()), py::ssize_t{3}, py::ssize_t{3}});
    float* v = vertices.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Each triangle takes nine floats, three per corner: for i = 2, corner b starts at 18 + 3
        // = 21, which is vertices[2][1][0].
        put_point(v + 9 * i, table[i].a);
        put_point(v + 9 * i + 3, table[i].b);
        put_point(v + 9 * i + 6, table[i].c);
    }
    py::dict d;
    d["vertices"] = vertices;
    d["normals"] = primitive_normals(table);
    d["areas"] = primitive_areas(table);
    d["material_ids"] = primitive_material_ids(table);
    d["instance_ids"] = primitive_column(table, &scene::WorldPrimitive::instance_index);
    d["primitive_ids"] = primitive_column(table, &scene::WorldPrimitive::triangle_index);
    return d;
}

}  // namespace vorn::binding
