// Typed reads of the dicts a caller passes in from Python (requests, tokens,
// declarations). A failure says what to pass: the key, the type it wants and
// the dict it belongs to, after the error's usual text and with the usual
// exception kind:
//   missing key   KeyError      "'scan_angle': required key (float) missing from the LiDAR survey scanner dict"
//   wrong type    RuntimeError  "Unable to cast Python instance of type <class 'str'>: 'scan_angle' of the
//                               LiDAR survey scanner dict must be float"
// A required key is read by item lookup; an optional key is tested for
// membership first and otherwise leaves its field as it is. Integers refuse
// floats and out-of-range values, as pybind11's own conversion does.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "known_keys.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::binding {

namespace py = pybind11;

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The type a value must have, as a caller would write it.
template <class T>
std::string expected_type_name() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return "int >= 0";
    } else if constexpr (std::is_integral_v<T>) {
        return "int";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "float";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "str";
    } else if constexpr (std::is_same_v<T, py::dict>) {
        return "dict";
    } else if constexpr (std::is_same_v<T, py::sequence>) {
        return "sequence";
    } else if constexpr (is_vector<T>::value) {
        return "sequence of " + expected_type_name<typename T::value_type>();
    } else if constexpr (std::is_base_of_v<py::array, T>) {
        return "array of " + std::string(py::str(py::dtype::of<typename T::value_type>()));
    } else {
        return "object";
    }
}

// The value itself when it is a dict, else Python's dict() of it (whose
// errors propagate).
inline py::dict as_dict(const py::handle& value) {
    if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

// Hidden like the pybind11 types it holds.
#if defined(__GNUC__)
#define VORN_DICT_FIELDS_VISIBILITY __attribute__((visibility("hidden")))
#else
#define VORN_DICT_FIELDS_VISIBILITY
#endif
class VORN_DICT_FIELDS_VISIBILITY DictFields {
public:
    // `name` says which dict this is, e.g. "LiDAR survey declaration".
    DictFields(py::dict dict, std::string name) : dict_(std::move(dict)), name_(std::move(name)) {}

    const py::dict& dict() const { return dict_; }
    const std::string& name() const { return name_; }
    bool has(const char* key) const { return dict_.contains(key); }

    // ValueError naming the first key outside `accepted`, this dict and the
    // nearest accepted key (see known_keys.h).
    void only(std::initializer_list<std::string_view> accepted) const {
        refuse_unknown_keys(dict_, accepted, name_);
    }

    // The value under `key`; KeyError naming the key, `expected` and the dict
    // when it is absent.
    py::object required(const char* key, const std::string& expected) const {
        if (!dict_.contains(key)) {
            throw py::key_error("'" + std::string(key) + "': required key (" + expected + ") missing from the " +
                                name_ + " dict");
        }
        return dict_[key];
    }

    template <class T>
    T get(const char* key) const {
        return convert<T>(required(key, expected_type_name<T>()), key);
    }

    // Leaves `field` as it is when the key is absent.
    template <class T>
    bool get_optional(const char* key, T& field) const {
        if (!dict_.contains(key)) return false;
        field = convert<T>(dict_[key], key);
        return true;
    }

    // The value under `key` when it is a dict, else Python's dict() of it.
    py::dict nested(const char* key) const { return as_dict(required(key, "dict")); }

    // NumPy conversion of the value under `key`; NumPy's error keeps its kind
    // and text, and is told which key and dict it came from.
    template <class Array>
    Array array(const char* key) const {
        return to_array<Array>(required(key, expected_type_name<Array>()), key);
    }

    // pybind11's conversion of `value` (read under `key`) to T, its cast
    // error completed with the key, the type and this dict.
    template <class T>
    T convert(const py::handle& value, const char* key) const {
        if constexpr (std::is_base_of_v<py::array, T>) {
            return to_array<T>(value, key);
        } else {
            try {
                return py::cast<T>(value);
            } catch (const py::cast_error&) {
                throw py::cast_error(cast_message(value, key, expected_type_name<T>()));
            } catch (const py::type_error& e) {
                // py::sequence and the other Python types refuse with TypeError.
                throw py::type_error(std::string(e.what()) + context(key, expected_type_name<T>()));
            }
        }
    }

    // "Unable to cast Python instance of type <class '...'>: '<key>' of the <name> dict must be <expected>"
    std::string cast_message(const py::handle& value, const char* key, const std::string& expected) const {
        return "Unable to cast Python instance of type " + std::string(py::str(py::type::handle_of(value))) +
               ": " + where(key) + " must be " + expected;
    }

    // "'<key>' of the <name> dict"
    std::string where(const char* key) const { return "'" + std::string(key) + "' of the " + name_ + " dict"; }

private:
    template <class Array>
    Array to_array(const py::handle& value, const char* key) const {
        try {
            return Array(py::reinterpret_borrow<py::object>(value));
        } catch (py::error_already_set& e) {
            rethrow_with_context(e, key, expected_type_name<Array>());
        }
    }

    // The same Python exception kind with " (<key> of the <name> dict, expected <type>)" after its text.
    [[noreturn]] void rethrow_with_context(py::error_already_set& e, const char* key,
                                           const std::string& expected) const {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        const std::string text = std::string(py::str(e.value())) + context(key, expected);
        if (e.matches(PyExc_TypeError)) throw py::type_error(text);
        throw py::value_error(text);
    }

    std::string context(const char* key, const std::string& expected) const {
        return " (" + where(key) + ", expected " + expected + ")";
    }

    py::dict dict_;
    std::string name_;
};

}  // namespace vorn::binding
