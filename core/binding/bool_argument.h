// A switch argument that takes True or False only (numpy.bool_ included). A
// plain bool argument takes anything with a truth value, so a NaN or any
// non-zero number would switch the mode on; this one is read as any object and
// checked after the call has been matched, so the refusal names the argument
// instead of listing the whole signature. The signature shows a bool.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

namespace vorn::binding {

namespace py = pybind11;

// Hidden like the pybind11 type it holds.
struct
#if defined(__GNUC__)
    __attribute__((visibility("hidden")))
#endif
    BoolArgument {
    py::object value;

    // The switch, or TypeError "<name> = <repr> must be a bool (True or False)".
    bool get(const char* name) const {
        if (value.ptr() == Py_True) return true;
        if (value.ptr() == Py_False) return false;
        const char* type = Py_TYPE(value.ptr())->tp_name;
        if (std::strcmp(type, "numpy.bool") == 0 || std::strcmp(type, "numpy.bool_") == 0) {
            const int truth = PyObject_IsTrue(value.ptr());
            if (truth < 0) throw py::error_already_set();
            return truth != 0;
        }
        throw py::type_error(std::string(name) + " = " + std::string(py::repr(value)) +
                             " must be a bool (True or False)");
    }
};

}  // namespace vorn::binding

namespace pybind11::detail {

template <>
struct type_caster<vorn::binding::BoolArgument> {
    PYBIND11_TYPE_CASTER(vorn::binding::BoolArgument, io_name("bool", "bool"));

    bool load(handle src, bool /*convert*/) {
        if (!src) return false;
        value.value = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const vorn::binding::BoolArgument& src, return_value_policy, handle) {
        return src.value.inc_ref();
    }
};

}  // namespace pybind11::detail
