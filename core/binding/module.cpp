/*
 * Carries out the import steps that engine modules share: the interpreter check, the module's
 * identity, the exception mapping and the installation of registered capabilities. The version
 * check only compares text and returns a message, so the entry macro can call it before pybind11's
 * own entry runs and raise the ImportError itself. The other steps need an existing module or
 * pybind11's state and so belong in the module body.
 */
#include "core/binding/module.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/binding/capability_registry.h"

namespace py = pybind11;

namespace vorn::binding {

std::optional<std::string> python_version_mismatch(const char* compiled, const char* running) {
    const std::size_t n = std::strlen(compiled);
    const bool same_prefix = std::strncmp(running, compiled, n) == 0;
    // With "3.11" compiled, index 4 of "3.11.7" is a dot and passes, while in "3.110" it is a
    // digit and fails. The index is read only after the prefix matched, so it never lies past the
    // terminating null.
    const bool digit_follows = same_prefix && running[n] >= '0' && running[n] <= '9';
    if (same_prefix && !digit_follows) return std::nullopt;
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + running + ".";
}

void set_module_identity(py::module_& m) {
    m.attr("__doc__") = kModuleDoc;
    m.attr("__version__") = kModuleVersion;
}

void register_exception_translation() {
    // The specific handlers must stay above std::exception, which is their base and would
    // otherwise turn them all into RuntimeError. An exception that matches no clause leaves the
    // translator, and pybind11 tries the next one.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::error_already_set&) {
            throw;  // a Python error, e.g. from a callback: unchanged
        } catch (const py::builtin_exception&) {
            throw;  // pybind11's own (cast errors, value_error, ...) keep their mapping
        } catch (const std::out_of_range& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::domain_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::length_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::range_error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::overflow_error& e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const std::bad_alloc& e) {
            // "std::bad_alloc", or what a refused memory bound says it needed.
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });
}

void install_native_model_bindings(py::module_& m) { native_model_binding_registry().install_all(m); }

}  // namespace vorn::binding
