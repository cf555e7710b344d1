// Native tests run with an embedded interpreter so that the shared Python
// boundary can be tested directly; the host package is put on sys.path.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace py = pybind11;

#if defined(__SANITIZE_ADDRESS__)
// The embedded interpreter keeps allocations until the process ends; the leak
// check would fail every run of a sanitizer build, including the listing of
// the tests that the build itself makes.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    py::scoped_interpreter interpreter;
    py::module_::import("sys").attr("path").attr("insert")(0, VORN_SOURCE_DIR "/python");
    return RUN_ALL_TESTS();
}
