// The NumPy arrays every binding reads. An argument is converted by NumPy to
// the reader's element type (forced cast), C-contiguous and aligned for that
// type: a strided array is copied, and so is one whose data start at an
// address its elements cannot be read from (a view into a byte buffer at an
// odd offset, e.g. np.frombuffer(buf, np.float32, offset=1)), whose values
// would otherwise be read through misaligned pointers. Any other array is
// read in place.
#pragma once

#include <pybind11/numpy.h>

#include <vector>

namespace vorn::binding {

// NumPy's requirement that the data be aligned for the element type.
inline constexpr int kAlignedArray = pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_;

inline constexpr int kArrayReadFlags = pybind11::array::c_style | pybind11::array::forcecast | kAlignedArray;

template <class T>
using CArray = pybind11::array_t<T, kArrayReadFlags>;

// Every element in C order, whatever the shape.
template <class T>
std::vector<T> values_of(const CArray<T>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

}  // namespace vorn::binding
