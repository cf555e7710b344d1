// Reading request dicts into request views: every array is converted with
// forced casting to a C-contiguous array of the view's type, held by the
// caller for as long as the view is used.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/binding/dict_fields.h"
#include "core/processes/plant_requests.h"

namespace vorn::binding::request_arrays {

constexpr int kCastFlags = pybind11::array::c_style | pybind11::array::forcecast;
using FloatArray = pybind11::array_t<float, kCastFlags>;
using ByteArray = pybind11::array_t<std::uint8_t, kCastFlags>;
using Int32Array = pybind11::array_t<std::int32_t, kCastFlags>;

// Item access: a missing key raises KeyError; a value NumPy cannot convert
// raises NumPy's error; both name the key and the dict.
template <class Array>
Array convert(const DictFields& d, const char* key) {
    return d.array<Array>(key);
}

template <class T>
RequestArray<T> view(const pybind11::array_t<T, kCastFlags>& a) {
    return {a.data(), static_cast<std::uint64_t>(a.size())};
}

template <class Array>
auto hold(std::vector<pybind11::array>& held, Array a) {
    held.push_back(a);
    return view(a);
}

}  // namespace vorn::binding::request_arrays
