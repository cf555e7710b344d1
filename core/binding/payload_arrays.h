// The arrays of the energy-balance and leaf-transfer payloads, as every
// module's binding returns them: band-major (bands, n) members, (0, 0) for a
// member the run did not produce, one value per item, and whole vectors.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/binding/results.h"

namespace vorn::binding {

// A (bands, n) array of the band-major `values` (band b of item i at
// b n + i), taken over without a copy; a (0, 0) array when the run did not
// produce the member. A produced member must hold bands x n values.
template <class T>
pybind11::array_t<T> band_rows(std::vector<T>&& values, std::int64_t bands, std::int64_t n, bool produced) {
    if (!produced) return adopt_array(std::vector<T>{}, {0, 0});
    return adopt_array(std::move(values), {static_cast<pybind11::ssize_t>(bands), static_cast<pybind11::ssize_t>(n)});
}

template <class T>
pybind11::array_t<T> band_rows(const std::vector<T>& values, std::int64_t bands, std::int64_t n, bool produced) {
    return band_rows(produced ? std::vector<T>(values) : std::vector<T>{}, bands, n, produced);
}

// One value per item, n of them: those of `values`, zeros past its end (all
// zeros when the run left it empty).
template <class T>
pybind11::array_t<T> per_item(std::vector<T>&& values, std::int64_t n) {
    values.resize(static_cast<std::size_t>(n), T{});
    return adopt_array(std::move(values), {static_cast<pybind11::ssize_t>(n)});
}

template <class T>
pybind11::array_t<T> per_item(const std::vector<T>& values, std::int64_t n) {
    return per_item(std::vector<T>(values), n);
}

// A one-dimensional array of all of `values`.
template <class T>
pybind11::array_t<T> one_dimensional(const std::vector<T>& values) {
    return per_item(values, static_cast<std::int64_t>(values.size()));
}

}  // namespace vorn::binding
