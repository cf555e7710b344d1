// Reading request dicts into request views: every array is read as the
// shared readers read it (array_readers.h), held by the caller for as long as
// the view is used.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/binding/array_readers.h"
#include "core/binding/dict_fields.h"
#include "core/processes/plant_requests.h"

namespace vorn::binding::request_arrays {

using FloatArray = CArray<float>;
using ByteArray = CArray<std::uint8_t>;
using Int32Array = CArray<std::int32_t>;

// Item access: a missing key raises KeyError; a value NumPy cannot convert
// raises NumPy's error; both name the key and the dict.
template <class Array>
Array convert(const DictFields& d, const char* key) {
    return d.array<Array>(key);
}

template <class T>
RequestArray<T> view(const CArray<T>& a) {
    return {a.data(), static_cast<std::uint64_t>(a.size())};
}

template <class Array>
auto hold(std::vector<pybind11::array>& held, Array a) {
    held.push_back(a);
    return view(a);
}

}  // namespace vorn::binding::request_arrays
