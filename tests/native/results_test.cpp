// The shared Python boundary: "_execution" dicts, optical output selection and
// backward result assembly, checked through the embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/binding/results.h"

namespace py = pybind11;
using namespace vorn;

namespace {

// Builds execution records and backward results in C++, passes them to the binding functions, and
// checks the Python dicts or errors that come back. The dict tests compare whole key lists, and
// since a Python dict keeps insertion order, they pin down the order of the keys as well as their
// presence. The records made by one helper are embedded in the results made by another, so both
// groups of tests share the same execution data. Each test creates Python objects, so an
// interpreter must be running before the first one starts.
std::vector<std::string> keys_of(const py::dict& d) {
    std::vector<std::string> keys;
    for (auto item : d) keys.push_back(py::cast<std::string>(item.first));
    return keys;
}

// The key, requirements and hash are filled in even when the profile is empty, so record() shows
// that the profile alone decides whether the four program keys are published. The default of -1
// for a timing stands for "not measured".
ExecutionRecord record(double jit = -1.0, double dispatch = -1.0, std::string profile = "") {
    ExecutionRecord r(BackendIdentity::embree, WorkflowIdentity::optical_backward, "embree.cpu.optical_backward", true);
    r.field_program_profile = std::move(profile);
    r.field_program_key = "key";
    r.field_program_requirements = "req";
    r.field_program_source_sha256 = std::string(64, 'a');
    r.pipeline_create_jit_seconds = jit;
    r.dispatch_seconds = dispatch;
    return r;
}

TEST(ExecutionMetadata, KeysAppearInOrderAndOnlyWhenSet) {
    const std::vector<std::string> base = {"backend", "workflow", "executor", "native"};
    const std::vector<std::string> program = {"field_program_profile", "field_program_key",
                                              "field_program_requirements", "field_program_source_sha256"};
    const std::vector<std::string> timings = {"pipeline_create_jit_seconds", "dispatch_seconds"};
    // NaN compares false with everything, so a plain "less than zero" test would take it for a
    // measured time.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        ExecutionRecord rec;
        bool has_program, has_timings;
    };
    // The two timings are published together or not at all. Zero counts as measured, so (0.0, 0.0)
    // shows both, while (1.5, -1.0) and (NaN, 2.0) hide the valid value along with the unset one.
    const std::vector<Case> cases = {
        {record(), false, false},
        {record(0.0, 0.0), false, true},
        {record(1.5, -1.0), false, false},
        {record(nan, 2.0), false, false},
        {record(-1, -1, "sampled"), true, false},
        {record(0.25, 0.5, "state"), true, true},
    };
    for (const Case& c : cases) {
        py::dict d = binding::make_execution_metadata(c.rec);
        // The expected list is put together in one fixed order: base keys, then program keys, then
        // timings. The last case therefore expects ten keys.
        std::vector<std::string> expected = base;
        if (c.has_program) expected.insert(expected.end(), program.begin(), program.end());
        if (c.has_timings) expected.insert(expected.end(), timings.begin(), timings.end());
        EXPECT_EQ(keys_of(d), expected);
    }
    py::dict d = binding::make_execution_metadata(record(0.25, 0.5, "state"));
    EXPECT_EQ(py::cast<std::string>(d["backend"]), "embree");
    EXPECT_EQ(py::cast<std::string>(d["workflow"]), "optical_backward");
    // This needs a real Python bool; an int 1 would compare equal to True in Python but fail here.
    EXPECT_TRUE(py::isinstance<py::bool_>(d["native"]));
    EXPECT_DOUBLE_EQ(py::cast<double>(d["dispatch_seconds"]), 0.5);

    ExecutionRecord bad = record();
    // The record holds the workflow as a plain number, so one without a name can get in. It has to
    // raise an error instead of publishing a dict with a made-up name.
    bad.workflow = 11;
    EXPECT_THROW(binding::make_execution_metadata(bad), std::runtime_error);
}

TEST(ExecutionMetadata, DefaultRecordPublishesNoTimingsOrProgramKeys) {
    // Only the two identities are set, so the test depends on the defaults of the other fields:
    // they must read as "not set", while the executor and native keys still appear.
    ExecutionRecord r;
    r.backend = 1;
    r.workflow = 2;
    EXPECT_EQ(keys_of(binding::make_execution_metadata(r)),
              (std::vector<std::string>{"backend", "workflow", "executor", "native"}));
}

TEST(ExecutionMetadata, PayloadResult) {
    py::dict d = binding::make_payload_result(py::int_(7), record());
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"payload", "_execution"}));
    EXPECT_EQ(py::cast<int>(d["payload"]), 7);
}

// Runs f and returns the message of its error. A Python exception arrives as error_already_set and
// has its type checked, but py::value_error is a C++ exception that pybind11 translates only on
// the way into Python, so a direct call sees it untranslated and needs its own handler. If f
// throws nothing the result is "", which fails against any real message; other C++ exceptions pass
// through.
std::string python_error_text(const std::function<void()>& f, PyObject* type) {
    try {
        f();
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(type)) << e.what();
        // The text is taken from the exception value because what() would put the type name in
        // front of it.
        return py::cast<std::string>(py::str(e.value()));
    } catch (const py::value_error& e) {
        EXPECT_EQ(type, PyExc_ValueError);
        return e.what();
    }
    return "";
}

TEST(OpticalOutputs, ParsesNamesAndChecksOrder) {
    auto list = [](std::vector<std::string> v) { return py::cast(v); };
    // A repeated name is accepted and has no further effect, and the flags of names not given stay
    // false.
    OpticalOutputSelection s = binding::parse_optical_outputs(list({"radiance", "event_aov", "event_aov"}), -3);
    EXPECT_FALSE(s.standard_error);
    EXPECT_TRUE(s.event_aov);
    EXPECT_FALSE(s.scattering_order);
    EXPECT_EQ(s.max_output_order, -3);  // accepted: no scattering order requested

    s = binding::parse_optical_outputs(py::make_tuple("standard_error", "scattering_order"), 2);
    EXPECT_TRUE(s.standard_error && s.scattering_order);
    EXPECT_EQ(s.max_output_order, 2);

    // Names are case-sensitive. The valid first entry passes and the message quotes the second
    // one.
    EXPECT_EQ(python_error_text([&] { binding::parse_optical_outputs(list({"radiance", "Radiance"}), 0); },
                                PyExc_ValueError),
              "unknown optical output name: Radiance (accepted: 'radiance', 'standard_error', 'event_aov', "
              "'scattering_order')");
    // The same kind of negative order that passed above is refused here, because this time
    // scattering_order is requested.
    EXPECT_EQ(python_error_text([&] { binding::parse_optical_outputs(list({"scattering_order"}), -1); },
                                PyExc_ValueError),
              "max_output_order must be non-negative");
    EXPECT_THROW(binding::parse_optical_outputs(py::int_(3), 0), py::error_already_set);
    // A single name is iterated character by character.
    EXPECT_EQ(python_error_text([&] { binding::parse_optical_outputs(py::str("radiance"), 0); }, PyExc_ValueError),
              "unknown optical output name: r (accepted: 'radiance', 'standard_error', 'event_aov', "
              "'scattering_order')");
}

// Each radiance value equals its own flat index, so a value read back tells which element was
// fetched. The optional products stay empty and the error flags keep their default.
OpticalBackwardResult backward_result(int h, int w, int b) {
    OpticalBackwardResult r;
    r.height = h;
    r.width = w;
    r.num_bands = b;
    const int n = h * w * b;
    for (int i = 0; i < n; ++i) r.radiance.push_back(static_cast<float>(i));
    r.execution = record();
    return r;
}

TEST(OpticalResult, AssemblesImagesInRowMajorBandFastestLayout) {
    OpticalBackwardResult r = backward_result(2, 3, 2);
    const int n = 12;
    r.standard_error.assign(n, 0.5f);
    // The event output is four images of 12 floats laid end to end, again numbered by flat index,
    // so the images start at 0, 12, 24 and 36.
    for (int i = 0; i < 4 * n; ++i) r.event_aov.push_back(static_cast<float>(i));
    r.scattering_order_slots = 3;
    r.scattering_order.assign(3 * n, 1.0f);
    py::dict d = binding::assemble_optical_result(r);
    EXPECT_EQ(keys_of(d),
              (std::vector<std::string>{"payload", "standard_error", "event_aov", "scattering_order", "_execution"}));
    auto payload = py::cast<py::array_t<float>>(d["payload"]);
    ASSERT_EQ(payload.ndim(), 3);
    EXPECT_EQ(payload.shape(0), 2);
    EXPECT_EQ(payload.shape(1), 3);
    EXPECT_EQ(payload.shape(2), 2);
    // With y = 1, x = 2 and band = 1 this is (1 * 3 + 2) * 2 + 1 = 11, the last of the 12 values.
    EXPECT_EQ(payload.at(1, 2, 1), 11.0f);  // (y, x, band) -> (y * w + x) * b + band
    py::dict aov = d["event_aov"];
    EXPECT_EQ(keys_of(aov), (std::vector<std::string>{"surface", "medium", "environment", "emission"}));
    // Emission is the fourth image, so its first value is 3 * 12 = 36.
    EXPECT_EQ(py::cast<py::array_t<float>>(aov["emission"]).at(0, 0, 0), 36.0f);
    EXPECT_EQ(py::cast<py::array_t<float>>(d["scattering_order"]).shape(0), 3);

    // Optional products that were not filled are left out.
    py::dict plain = binding::assemble_optical_result(backward_result(1, 1, 1));
    EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"payload", "_execution"}));
}

// Each backend's aborted run raises the host package's error under its own
// name with one clause per known flag (unknown bits add none); the same
// record without flags gives the plain dict.
TEST(OpticalResult, TransportFlagsRaiseTheHostPackageErrorOfTheRunsBackend) {
    const std::string query = "; boundary query capacity (128 instances) exceeded";
    const std::string regions = "; active region capacity (8 regions) exceeded";
    const std::string traversal = "; boundary traversal limit exceeded";
    const std::string overlap = "; overlapping homogeneous and vegetation collisions are not validated";
    struct Case {
        BackendIdentity backend;
        std::string name;
        std::uint32_t flags;
        std::string message;
    };
    // Flag 16 alone still aborts, with the bare message: a value other than zero raises the error
    // even when no clause is known for it. In the last row the clauses follow a fixed order and
    // bit 32 adds nothing.
    const Case cases[] = {
        {BackendIdentity::embree, "embree", 1 | 2, "native transport aborted" + query + regions},
        {BackendIdentity::embree, "embree", 16, "native transport aborted"},
        {BackendIdentity::optix, "optix", 1 | 2 | 4 | 8 | 32,
         "native transport aborted" + query + regions + traversal + overlap},
    };
    // The class is imported from the Python package so that the match is made against the very
    // type that callers catch. The package must be importable when the test runs.
    py::object cls = py::module_::import("vorn._runtime.backends.interfaces").attr("BackendFeatureUnavailableError");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " flags " + std::to_string(c.flags));
        OpticalBackwardResult r = backward_result(1, 2, 1);
        r.execution = ExecutionRecord(c.backend, WorkflowIdentity::optical_backward, c.name + ".backward", true);
        r.native_error_flags = c.flags;
        try {
            binding::assemble_optical_result(r);
            ADD_FAILURE() << "no exception";
        } catch (py::error_already_set& e) {
            ASSERT_TRUE(e.matches(cls));
            py::object err = e.value();
            EXPECT_EQ(py::cast<std::string>(py::str(err)), c.message);
            EXPECT_EQ(py::cast<std::string>(err.attr("backend")), c.name);
            EXPECT_EQ(py::cast<std::string>(err.attr("feature")), "homogeneous_medium");
            // The flags are handed over unchanged, unknown bits included: the last case must give
            // 1 + 2 + 4 + 8 + 32 = 47.
            EXPECT_EQ(py::cast<std::uint32_t>(err.attr("native_error_flags")), c.flags);
            EXPECT_EQ(py::cast<std::string>(err.attr("execution")["backend"]), c.name);
            EXPECT_EQ(py::cast<std::string>(err.attr("execution")["workflow"]), "optical_backward");
        }
        // Clearing the flags on the same result shows that they alone caused the error.
        r.native_error_flags = 0;
        py::dict d = binding::assemble_optical_result(r);
        EXPECT_EQ(keys_of(d), (std::vector<std::string>{"payload", "_execution"}));
        EXPECT_EQ(py::cast<std::string>(d["_execution"]["executor"]), c.name + ".backward");
    }
}

TEST(OpticalResult, InconsistentSizesAreRefusedNotRead) {
    OpticalBackwardResult r = backward_result(2, 2, 1);
    // A 2 x 2 image with one band needs 4 * 4 = 16 event values. Three are neither empty nor
    // complete, so assembly must throw before it reads past the end of the vector.
    r.event_aov.assign(3, 0.0f);
    EXPECT_THROW(binding::assemble_optical_result(r), std::logic_error);
}

}  // namespace
