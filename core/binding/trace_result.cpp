/*
 * Checks the two ray arrays handed in from Python and allocates the NumPy columns that hits are
 * written into, so that rays and results pass through raw array memory.
 */
#include "core/binding/trace_result.h"

#include <stdexcept>

namespace py = pybind11;

namespace vorn::binding {

RayRows read_ray_rows(const CArray<float>& origins, const CArray<float>& directions, float t_min, float t_max) {
    // The dimension tests come first because shape(1) throws on an array with fewer than two
    // dimensions. N = 0 is accepted.
    if (origins.ndim() != 2 || directions.ndim() != 2 || origins.shape(1) != 3 || directions.shape(1) != 3 ||
        origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have matching shape (N, 3)");
    }
    // Only pointers are passed on, so both arrays must outlive the returned rows.
    return {origins.data(), directions.data(), static_cast<std::size_t>(origins.shape(0)), t_min, t_max};
}

// rows_ is declared last in the class, so the arrays exist when their pointers are taken. Its
// entries are positional, and a swap among the four int32 columns would compile.
TraceColumns::TraceColumns(std::size_t rows)
    : t_(static_cast<py::ssize_t>(rows)),
      normal_({static_cast<py::ssize_t>(rows), py::ssize_t{3}}),
      geometric_normal_({static_cast<py::ssize_t>(rows), py::ssize_t{3}}),
      instance_id_(static_cast<py::ssize_t>(rows)),
      primitive_id_(static_cast<py::ssize_t>(rows)),
      global_primitive_id_(static_cast<py::ssize_t>(rows)),
      material_id_(static_cast<py::ssize_t>(rows)),
      hit_(static_cast<py::ssize_t>(rows)),
      is_back_face_(static_cast<py::ssize_t>(rows)),
      rows_{t_.mutable_data(),
            instance_id_.mutable_data(),
            primitive_id_.mutable_data(),
            global_primitive_id_.mutable_data(),
            hit_.mutable_data(),
            is_back_face_.mutable_data(),
            normal_.mutable_data(),
            geometric_normal_.mutable_data(),
            material_id_.mutable_data()} {}

// Stores references to the columns, not copies, so a row set later still shows in the dict.
py::dict TraceColumns::to_dict() const {
    py::dict d;
    d["t"] = t_;
    d["instance_id"] = instance_id_;
    d["primitive_id"] = primitive_id_;
    d["global_primitive_id"] = global_primitive_id_;
    d["hit"] = hit_;
    d["is_back_face"] = is_back_face_;
    d["normal"] = normal_;
    d["geometric_normal"] = geometric_normal_;
    d["material_id"] = material_id_;
    return d;
}

}  // namespace vorn::binding
