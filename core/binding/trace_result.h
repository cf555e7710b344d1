// The Python side of trace_closest shared by every scene manager: reading the
// ray arrays and assembling the per-ray result columns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace vorn::binding {

using RayArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Origins and directions as N rows of three floats each.
struct RayRows {
    const float* origins;
    const float* directions;
    std::size_t count;
};

// Throws std::invalid_argument unless both arrays are (N, 3) with the same N.
RayRows read_ray_rows(const RayArray& origins, const RayArray& directions);

// One ray's closest hit as the result columns hold it.
struct TraceRow {
    float t;
    std::int32_t instance_id;
    std::int32_t primitive_id;
    std::int32_t global_primitive_id;
    bool hit;
    bool is_back_face;
    float normal[3];
    float geometric_normal[3];
    std::int32_t material_id;
};

// The nine result columns for `rows` rays; each backend fills row i from its
// own hit record, then takes the dict ("t", "instance_id", "primitive_id",
// "global_primitive_id", "hit", "is_back_face", "normal", "geometric_normal",
// "material_id", in that order).
class TraceColumns {
public:
    explicit TraceColumns(std::size_t rows);
    void set(std::size_t i, const TraceRow& row);
    pybind11::dict to_dict() const;

private:
    pybind11::array_t<float> t_, normal_, geometric_normal_;
    pybind11::array_t<std::int32_t> instance_id_, primitive_id_, global_primitive_id_, material_id_;
    pybind11::array_t<bool> hit_, is_back_face_;
    // Row pointers into the arrays above, taken once.
    float *t_row_, *normal_row_, *geometric_normal_row_;
    std::int32_t *instance_id_row_, *primitive_id_row_, *global_primitive_id_row_, *material_id_row_;
    bool *hit_row_, *is_back_face_row_;
};

}  // namespace vorn::binding
