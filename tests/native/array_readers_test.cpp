// The shared array readers, through the embedded interpreter: an array whose
// data start at an address its element type cannot be read from (sliced from
// a byte buffer at offset 1) reaches native code copied into aligned storage
// with the same values, whichever way it is read (a bound function's
// argument, a conversion, ensure); an aligned C-ordered array is read in
// place.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/binding/array_readers.h"

namespace py = pybind11;
using vorn::binding::CArray;
using vorn::binding::values_of;

namespace {

bool aligned_for(const void* data, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(data) % alignment == 0;
}

// Sets `aligned` (np.arange(7) as dtype) and `misaligned`, the same values in
// a byte buffer starting at offset 1.
py::dict arrays_of(const std::string& dtype) {
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    scope["dtype"] = dtype;
    py::exec(R"(
aligned = np.arange(7).astype(dtype)
misaligned = np.frombuffer(bytearray(aligned.nbytes + 1), dtype, count=aligned.size, offset=1)
misaligned[...] = aligned
)",
             scope);
    return scope;
}

template <class T>
void expect_read_aligned(const std::string& dtype) {
    SCOPED_TRACE(dtype);
    const py::dict scope = arrays_of(dtype);
    const py::array misaligned = scope["misaligned"];
    ASSERT_FALSE(aligned_for(misaligned.data(), alignof(T)));
    const std::vector<T> expected{0, 1, 2, 3, 4, 5, 6};

    const CArray<T> converted(scope["misaligned"]);
    EXPECT_TRUE(aligned_for(converted.data(), alignof(T)));
    EXPECT_EQ(values_of(converted), expected);
    const CArray<T> ensured = CArray<T>::ensure(scope["misaligned"]);
    ASSERT_TRUE(ensured);
    EXPECT_TRUE(aligned_for(ensured.data(), alignof(T)));
    EXPECT_EQ(values_of(ensured), expected);

    // What every bound function taking an array receives.
    const py::cpp_function bound([](const CArray<T>& a) {
        return py::make_tuple(aligned_for(a.data(), alignof(T)), values_of(a));
    });
    const py::tuple seen = bound(scope["misaligned"]);
    EXPECT_TRUE(seen[0].cast<bool>());
    EXPECT_EQ(seen[1].cast<std::vector<T>>(), expected);

    const py::array aligned = scope["aligned"];
    EXPECT_EQ(CArray<T>(scope["aligned"]).data(), aligned.data());
}

}  // namespace

TEST(ArrayReaders, MisalignedArraysAreReadFromAlignedCopies) {
    expect_read_aligned<float>("float32");
    expect_read_aligned<double>("float64");
    expect_read_aligned<std::int32_t>("int32");
    expect_read_aligned<std::uint32_t>("uint32");
    expect_read_aligned<std::int64_t>("int64");
    expect_read_aligned<std::uint64_t>("uint64");
}
