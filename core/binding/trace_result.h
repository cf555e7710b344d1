// The Python side of trace_closest shared by every scene manager: reading the
// ray arrays and assembling the per-ray result columns.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "core/binding/array_readers.h"
#include "core/capabilities/scene/trace_rows.h"

namespace vorn::binding {

using scene::RayRows;
using scene::TraceColumnRows;
using scene::TraceRow;

// Throws std::invalid_argument unless both arrays are (N, 3) with the same N.
RayRows read_ray_rows(const CArray<float>& origins, const CArray<float>& directions, float t_min, float t_max);

// The nine result columns for `rows` rays; each backend fills row i from its
// own hit record, then takes the dict ("t", "instance_id", "primitive_id",
// "global_primitive_id", "hit", "is_back_face", "normal", "geometric_normal",
// "material_id", in that order).
class TraceColumns {
public:
    explicit TraceColumns(std::size_t rows);
    void set(std::size_t i, const TraceRow& row) { rows_.set(i, row); }
    // The row pointers, for filling without the interpreter lock.
    const TraceColumnRows& rows() const { return rows_; }
    pybind11::dict to_dict() const;

private:
    pybind11::array_t<float> t_, normal_, geometric_normal_;
    pybind11::array_t<std::int32_t> instance_id_, primitive_id_, global_primitive_id_, material_id_;
    pybind11::array_t<bool> hit_, is_back_face_;
    TraceColumnRows rows_;  // into the arrays above, taken once
};

}  // namespace vorn::binding
