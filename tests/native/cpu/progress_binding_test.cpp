// A Python progress callable driven by a CPU run: it is called on the calling
// thread with Python ints and a float, and an exception it raises reaches the
// caller unchanged after the run's threads joined.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "backends/cpu/backward_frame.h"
#include "core/binding/progress.h"

namespace py = pybind11;
using namespace vorn;

namespace {

backend::BackwardFrameConfig small_run(binding::NativeProgress progress) {
    backend::BackwardFrameConfig config;
    config.width = 4, config.height = 9, config.bands = 1, config.passes = 5, config.num_threads = 3;
    config.progress = std::move(progress);
    return config;
}

bool unit_sample(int, int, int, backend::PathSample& s) {
    s.reset();
    s.radiance[0] = 1.0;
    return true;
}

}  // namespace

TEST(ProgressBinding, PythonCallableSeesEveryPass) {
    py::list calls;
    py::object record = py::cpp_function([calls](py::object done, py::object total, py::object ms) mutable {
        calls.append(py::make_tuple(done, total, ms));
        return 123;  // dropped
    });
    EXPECT_FALSE(binding::make_progress_callback(py::none(), {}));
    const OpticalBackwardResult r =
        backend::run_backward_frame(small_run(binding::make_progress_callback(record, {})), ExecutionRecord{}, unit_sample);
    ASSERT_EQ(calls.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        py::tuple c = calls[i];
        EXPECT_TRUE(py::isinstance<py::int_>(c[0]));
        EXPECT_TRUE(py::isinstance<py::float_>(c[2]));
        EXPECT_EQ(c[0].cast<int>(), i + 1);
        EXPECT_EQ(c[1].cast<int>(), 5);
    }
    EXPECT_EQ(r.radiance[0], 1.0f);
}

TEST(ProgressBinding, PythonExceptionReachesTheCallerUnchanged) {
    py::dict scope;
    py::exec(R"(
class Stop(Exception):
    pass
def progress(done, total, ms):
    if done == 2:
        raise Stop("stop at 2")
)",
             scope);
    try {
        backend::run_backward_frame(small_run(binding::make_progress_callback(scope["progress"], {})), ExecutionRecord{},
                                    unit_sample);
        FAIL() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(scope["Stop"]));
        EXPECT_NE(std::string(e.what()).find("stop at 2"), std::string::npos);
    }
    // The interpreter is still usable.
    EXPECT_EQ(py::eval("1 + 1").cast<int>(), 2);
}
