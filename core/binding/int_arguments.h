// A 32-bit integer argument that is read as any Python int and checked
// after the call has been matched, so that a value past the native range is
// refused with OverflowError naming the argument and the range, not with
// pybind11's TypeError that lists the whole signature. Floats are refused as
// pybind11's own integer conversion refuses them; the signature shows the
// same type as a plain int argument.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace vorn::binding {

namespace py = pybind11;

// Hidden like the pybind11 type it holds.
struct
#if defined(__GNUC__)
    __attribute__((visibility("hidden")))
#endif
    Int32Argument {
    py::object value;  // a Python int (the operator.index of what was passed)

    // The value, or std::overflow_error "<name> = <value> is outside the int32 range [...]".
    std::int32_t get(const char* name) const {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
            throw std::overflow_error(std::string(name) + " = " + std::string(py::str(value)) +
                                      " is outside the int32 range [" +
                                      std::to_string(std::numeric_limits<std::int32_t>::min()) + ", " +
                                      std::to_string(std::numeric_limits<std::int32_t>::max()) + "]");
        return static_cast<std::int32_t>(v);
    }
};

}  // namespace vorn::binding

namespace pybind11::detail {

template <>
struct type_caster<vorn::binding::Int32Argument> {
    PYBIND11_TYPE_CASTER(vorn::binding::Int32Argument,
                         io_name("typing.SupportsInt | typing.SupportsIndex", "int"));

    bool load(handle src, bool /*convert*/) {
        if (!src || PyFloat_Check(src.ptr()) || !(PYBIND11_LONG_CHECK(src.ptr()) || PYBIND11_INDEX_CHECK(src.ptr())))
            return false;
        object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            PyErr_Clear();
            return false;
        }
        value.value = std::move(index);
        return true;
    }

    static handle cast(const vorn::binding::Int32Argument& src, return_value_policy, handle) {
        return src.value.inc_ref();
    }
};

}  // namespace pybind11::detail
