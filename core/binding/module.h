// What every engine module does at import, written once.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/backend_traits.h"

namespace vorn::binding {

inline constexpr const char* kModuleDoc = "VORN - multi-backend 3D Radiative Transfer Model";
inline constexpr const char* kModuleVersion = "3.0.7";
inline constexpr const char* kCompiledPythonVersion = "3.11";

// The ImportError text when `running` (the interpreter's version text) is not
// a `compiled` interpreter: it must start with `compiled` and no digit may
// follow (so "3.110" is refused and "3.11.7 (main, ...)" accepted).
std::optional<std::string> python_version_mismatch(const char* compiled, const char* running);

// Backend of the module this code is linked into; each module defines it.
const BackendTraits& module_backend();

// Sets __doc__ and __version__.
void set_module_identity(pybind11::module_& m);

// The module's one exception translation (standard exception kinds to the
// matching Python exceptions); module-local so the three modules never see
// each other's.
void register_exception_translation();

// Installs every registered capability, in name order.
void install_native_model_bindings(pybind11::module_& m);

}  // namespace vorn::binding

// Module entry points. Write, in a module's source:
//
//   #define PyInit__engine_x vorn_pybind11_entry__engine_x
//   PYBIND11_MODULE(_engine_x, m) { ... }
//   #undef PyInit__engine_x
//   VORN_MODULE_ENTRY(_engine_x)
//
// The renamed pybind11 entry is then reached only through our own version
// check, which is the one the tests exercise.
#define VORN_MODULE_ENTRY(name)                                                                       \
    extern "C" PyObject* vorn_pybind11_entry_##name();                                               \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                          \
        if (auto vorn_mismatch = ::vorn::binding::python_version_mismatch(                            \
                ::vorn::binding::kCompiledPythonVersion, Py_GetVersion())) {                          \
            PyErr_SetString(PyExc_ImportError, vorn_mismatch->c_str());                               \
            return nullptr;                                                                           \
        }                                                                                             \
        return vorn_pybind11_entry_##name();                                                          \
    }
