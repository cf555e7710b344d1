// Native tests run with an embedded interpreter so that the shared Python
// boundary can be tested directly; the host package is put on sys.path.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace py = pybind11;

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    py::scoped_interpreter interpreter;
    py::module_::import("sys").attr("path").attr("insert")(0, VORN_SOURCE_DIR "/python");
    return RUN_ALL_TESTS();
}
