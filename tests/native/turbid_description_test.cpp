// Turbid description and sampling dicts read through the embedded
// interpreter: defaults, conversions, and each malformed request's message.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/binding/turbid_description.h"

namespace py = pybind11;
using namespace vorn;
using namespace vorn::binding;

namespace {

// Runs one Python expression in a new scope where np is numpy, so no name carries over from one
// call to the next. The interpreter must already be running, and a failing expression comes out as
// error_already_set.
py::object eval(const std::string& expr) {
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    return py::eval(expr, scope);
}

// A valid request with one tetrahedron component; `extra` is merged in
// (a value of None deletes the key) and `component` into the component.
const char* kRequest = R"(dict(
    components=[dict(instance_id=1, model_id=2, medium_id=3, geometry_id=4, leaf_area_density=2,
                     leaf_length=0.1, leaf_width=0.05, leaf_angle_distribution="spherical")],
    vertices=np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32),
    triangles=np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)))";

// The request is put together by running Python text. The component edit is applied before the
// extra one, so an extra that replaces components discards it. Each call creates new dicts and
// arrays, which leaves a test free to alter its result without touching another test's request.
py::dict request(const std::string& extra = "{}", const std::string& component = "{}") {
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    // Both arguments are pasted inside a call, so a dict expression such as {} and bare keywords
    // such as components=[] work alike. The loop treats None as an order to delete, so a None
    // value cannot reach the parser this way. pop has a default, so deleting a key that is absent
    // does no harm.
    py::exec("r = " + std::string(kRequest) + "\nr['components'][0].update(" + component +
                 ")\nfor k, v in dict(" + extra + ").items():\n    r.pop(k, None) if v is None else r.__setitem__(k, v)\n",
             scope);
    return scope["r"];
}

// What an unknown name's refusal adds.
const std::string kQualities = " (accepted: 'preview', 'standard', 'high')";
// Listed in code order, from 0 for spherical to 5 for uniform, as the table test at the end of the
// file checks.
const std::string kLeafAngles =
    " (accepted: 'spherical', 'planophile', 'erectophile', 'plagiophile', 'extremophile', 'uniform')";

// The cast error up to the end of the type name (what follows names the key).
std::string cast_head(const std::string& message) { return message.substr(0, message.find("'>") + 2); }

// Python kind and message of a failed parse, "" when it succeeds.
std::string failure_of(const py::dict& r, const std::string& quality = "standard", std::uint64_t limit = 1024) {
    // The parser is called straight from C++, so pybind11 does not translate its exceptions here.
    // The handlers supply the Python class each would become at a binding boundary, for instance
    // RuntimeError for cast_error and ValueError for std::invalid_argument. An exception of a type
    // not listed escapes and fails the test.
    try {
        parse_turbid_descriptions(r, quality, 5, 0, limit);
    } catch (py::error_already_set& e) {
        // An error raised by Python itself already carries its type, so the label is read from it
        // instead of being fixed.
        return std::string(py::str(e.type().attr("__name__"))) + ": " + py::str(e.value()).cast<std::string>();
    } catch (py::key_error& e) {
        return std::string("KeyError: ") + e.what();
    } catch (py::value_error& e) {
        return std::string("ValueError: ") + e.what();
    } catch (py::type_error& e) {
        return std::string("TypeError: ") + e.what();
    } catch (py::cast_error& e) {
        // The rest of the message is cut off, so the cast cases check the offending Python type
        // but not which key is named.
        return "RuntimeError: " + cast_head(e.what());
    } catch (std::invalid_argument& e) {
        return std::string("ValueError: ") + e.what();
    } catch (std::overflow_error& e) {
        return std::string("OverflowError: ") + e.what();
    }
    return "";
}

TEST(TurbidDescriptionParse, DefaultsAndConversions) {
    // After the request come quality, seed, sample budget and candidate limit. A budget of 0 asks
    // for the default of the quality, 16384 for high. The limit is the largest uint32 value, which
    // is still accepted and must survive the narrowing.
    const TurbidDescription d = parse_turbid_descriptions(request(), "high", 99, 0, 4294967295ull);
    const TurbidDomainView v = d.view();
    ASSERT_EQ(v.components.count, 1u);
    const TurbidComponent& c = v.components.data[0];
    EXPECT_EQ(c.instance_id, 1u);
    EXPECT_EQ(c.model_id, 2u);
    EXPECT_EQ(c.medium_id, 3u);
    EXPECT_EQ(c.geometry_id, 4u);
    // The default transform is the identity stored as three rows of four: ones at indices 0, 5 and
    // 10, zeros in the last column.
    EXPECT_EQ(c.object_to_world, (std::array<float, 12>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(c.bounds_max, (std::array<float, 3>{0, 0, 0}));
    // Python's double 0.1 is narrowed to float, so the exact comparison with 0.1f holds.
    EXPECT_EQ(c.leaf_length, 0.1f);
    EXPECT_EQ(c.sidedness, 2);
    EXPECT_EQ(c.closed_orientation, 1);
    // A parent or alias id left out becomes kTurbidNoId, which is 2**64 - 1, while property ids
    // left out become 0. The two defaults are not interchangeable.
    EXPECT_EQ(c.parent_medium_id, kTurbidNoId);
    EXPECT_EQ(c.alias_medium_id, kTurbidNoId);
    EXPECT_EQ(c.property_ids, (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
    // The default has one entry per component plus a closing one. With one component that is {0,
    // 0}, an empty overlap range.
    EXPECT_EQ(std::vector<std::uint64_t>(v.overlap_offsets.data, v.overlap_offsets.data + v.overlap_offsets.count),
              (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(v.overlap_medium_ids.count, 0u);
    EXPECT_EQ(v.domain_key, 0u);
    EXPECT_EQ(v.contract_revision, 1u);
    for (std::uint64_t r : {v.domain_revision, v.geometry_revision, v.transport_revision, v.property_revision,
                            v.illumination_revision, v.microclimate_revision, v.sampling_revision}) {
        EXPECT_EQ(r, 1u);
    }
    EXPECT_EQ(v.sampling.quality, 2);
    EXPECT_EQ(v.sampling.sample_budget, 16384u);
    EXPECT_EQ(v.sampling.seed, 99u);
    EXPECT_EQ(v.sampling.orientation_theta_bins, 4u);
    EXPECT_EQ(v.sampling.orientation_phi_bins, 8u);
    EXPECT_EQ(v.sampling.max_samples_per_leaf_cell, 64u);
    EXPECT_EQ(v.candidate_limit, 4294967295u);
    EXPECT_EQ(v.vertex_count, 4u);
    EXPECT_EQ(v.triangle_count, 4u);
    // Indices are stored flat, so entry 11 is 3 * 3 + 2, the last corner of the fourth triangle
    // (1, 2, 3).
    EXPECT_EQ(v.triangles[11], 3u);
    // An optional offset array left out of the request is a null pointer with count 0, so code
    // that reads the view has to look at the count first.
    EXPECT_EQ(v.component_vertex_offsets.data, nullptr);
    EXPECT_EQ(v.component_vertex_offsets.count, 0u);
    // With a box, the parsed request is a valid domain.
    const TurbidDescription boxed =
        parse_turbid_descriptions(request("{}", "dict(bounds_max=[1, 1, 1])"), "standard", 0, 0, 0);
    // The validator reports by throwing, so returning is the whole check. The box is added because
    // the default bounds have no extent, as tested above.
    validate_turbid_domain_descriptor(boxed.view());
}

TEST(TurbidDescriptionParse, ExplicitValues) {
    const py::dict r = request(
        "overlap_offsets={0: 0, 1: 0}.keys(), overlap_medium_ids=(), domain_key=2**64 - 1, contract_revision=3,"
        "geometry_revision=8, sampling_revision=9,"
        "vertices=[[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.5]],"  // float64 lists convert
        "component_part_offsets=np.array([0, 1], dtype=np.int64)",
        "dict(object_to_world=list(range(12)), bounds_min=(0, 0, 0), bounds_max=[1, 2, 3.25], sidedness=1,"
        "closed_orientation=-1, property_ids=[5, 6, 7, 2**64 - 1], leaf_angle_distribution='uniform')");
    // A budget other than 0 overrides the quality: 700 is kept although preview's default is 512.
    const TurbidDescription d = parse_turbid_descriptions(r, "preview", 0, 700, 0);
    const TurbidDomainView v = d.view();
    const TurbidComponent& c = v.components.data[0];
    // The transform was list(range(12)), so each element equals its index and a shifted or
    // reordered copy would show.
    EXPECT_EQ(c.object_to_world[11], 11.0f);
    EXPECT_EQ(c.bounds_max[2], 3.25f);
    EXPECT_EQ(c.sidedness, 1);
    EXPECT_EQ(c.closed_orientation, -1);
    EXPECT_EQ(c.leaf_angle_distribution, 5);
    // 2**64 - 1 still fits a uint64 and equals kTurbidNoId, so a caller who passes it as an id
    // gets the same stored value as "no id".
    EXPECT_EQ(c.property_ids[3], kTurbidNoId);
    // The two offsets come from a dict's keys view, which can be iterated but is not a sequence.
    EXPECT_EQ(v.overlap_offsets.count, 2u);
    EXPECT_EQ(v.domain_key, kTurbidNoId);
    EXPECT_EQ(v.contract_revision, 3u);
    EXPECT_EQ(v.geometry_revision, 8u);
    // This revision was not given, so it stays at 1 beside the ones that were set.
    EXPECT_EQ(v.domain_revision, 1u);
    EXPECT_EQ(v.sampling_revision, 9u);
    EXPECT_EQ(v.sampling.quality, 0);
    EXPECT_EQ(v.sampling.sample_budget, 700u);
    // Entry 11 is the z of the fourth vertex, and 1.5 shows that a nested list of doubles reached
    // the float32 buffer.
    EXPECT_EQ(v.vertices[11], 1.5f);
    EXPECT_EQ(v.component_part_offsets.count, 2u);
    // The int64 array was converted to uint64 with its values kept.
    EXPECT_EQ(v.component_part_offsets.data[1], 1u);
}

TEST(TurbidDescriptionParse, TheCallersArrayIsKeptWhenItFits) {
    const py::dict r = request();
    const TurbidDescription d = parse_turbid_descriptions(r, "standard", 0, 0, 0);
    // is() compares object identity, not contents. Arrays that already have the wanted dtype and
    // shape are held by reference, so the description shares memory with the caller's arrays.
    EXPECT_TRUE(d.vertices.is(r["vertices"]));
    EXPECT_TRUE(d.triangles.is(r["triangles"]));
}

TEST(TurbidDescriptionParse, EmptyComponentsParse) {
    const TurbidDescription d = parse_turbid_descriptions(request("components=[]"), "standard", 0, 0, 0);
    // With no components only the closing offset remains, so the array is {0} and not empty.
    EXPECT_EQ(d.overlap_offsets, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(d.sampling.sample_budget, 4096u);
}

// Each row edits the valid request and states the full expected text, where an empty string means
// the parse must succeed. Rows with two faults fix the order of the checks: missing keys come
// before shapes, vertices before triangles, part_vertex_offsets before part_triangle_offsets, and
// those before the type of components.
TEST(TurbidDescriptionParse, MalformedRequests) {
    struct Case {
        const char* extra;
        const char* component;
        std::string expected;
        // These defaults let most rows stop after three values. A row that sets its own limit must
        // spell out the quality too.
        std::string quality = "standard";
        std::uint64_t limit = 1024;
    };
    const std::string missing = "ValueError: Turbid sampling diagnostic requires components, vertices, and triangles";
    const std::string cast = "RuntimeError: Unable to cast Python instance of type <class '";
    // Several numbers lie just outside the range of the C++ field: 256 for sidedness, 128 for
    // closed_orientation, 2**32 for contract_revision. They fail as casts and so name the Python
    // int, whereas sidedness 3 fits and parses. For a bad element inside overlap_offsets, such as
    // 1.5, the error names the whole list.
    const std::vector<Case> cases = {
        {"{}", "{}", ""},
        {"dict(triangles=None)", "{}", missing},
        {"dict(components=None, vertices=[[0, 0]])", "{}", missing},
        {"dict(vertices=np.zeros((4, 4)), triangles=[1])", "{}", "ValueError: vertices must have float32 shape [n, 3]"},
        {"dict(vertices=[0.0, 1.0, 2.0])", "{}", "ValueError: vertices must have float32 shape [n, 3]"},
        {"dict(vertices='abc')", "{}", "ValueError: vertices must have float32 shape [n, 3]"},
        {"dict(triangles=np.zeros((2, 2)))", "{}", "ValueError: triangles must have uint32 shape [n, 3]"},
        {"dict(vertices=np.zeros((0, 3)), triangles=np.zeros((0, 3)))", "{}", ""},
        {"dict(component_vertex_offsets=[[0, 1]])", "{}",
         "ValueError: component_vertex_offsets must have uint64 shape [owners+1]"},
        {"dict(component_triangle_offsets=np.zeros((1, 2)))", "{}",
         "ValueError: component_triangle_offsets must have uint64 shape [owners+1]"},
        {"dict(component_part_offsets=5)", "{}", "ValueError: component_part_offsets must have uint64 shape [owners+1]"},
        {"dict(part_vertex_offsets=[[1]], part_triangle_offsets=[[1]])", "{}",
         "ValueError: part_vertex_offsets must have uint64 shape [parts+1]"},
        {"dict(part_triangle_offsets=[[1]], components=5)", "{}",
         "ValueError: part_triangle_offsets must have uint64 shape [parts+1]"},
        {"dict(components={'a': 1})", "{}",
         "TypeError: Object of type 'dict' is not an instance of 'sequence' ('components' of the Turbid description "
         "dict, expected sequence)"},
        {"{}", "dict(object_to_world=[0] * 16)", "ValueError: object_to_world must contain 12 values"},
        {"{}", "dict(bounds_min=5)",
         "TypeError: Object of type 'int' is not an instance of 'sequence' ('bounds_min' of the Turbid components[0] "
         "dict, expected sequence)"},
        {"{}", "dict(bounds_max=(1, 2))", "ValueError: bounds_max must contain 3 values"},
        {"{}", "dict(property_ids=[1, 2, 3])", "ValueError: property_ids must contain four stable identifiers"},
        {"{}", "dict(property_ids=[1, 2, 3, -1])", cast + "int'>"},
        {"{}", "dict(sidedness=256)", cast + "int'>"},
        {"{}", "dict(sidedness=3)", ""},
        {"{}", "dict(closed_orientation=128)", cast + "int'>"},
        {"{}", "dict(instance_id=1.0)", cast + "float'>"},
        {"{}", "dict(leaf_width='wide')", cast + "str'>"},
        {"{}", "dict(leaf_angle_distribution='Spherical')",
         "ValueError: unknown de Wit leaf-angle distribution: Spherical" + kLeafAngles},
        {"dict(overlap_offsets='00')", "{}", cast + "str'>"},
        {"dict(overlap_medium_ids=b'ab')", "{}", cast + "bytes'>"},
        {"dict(overlap_offsets={0, 1})", "{}", ""},
        {"dict(overlap_offsets=(i for i in range(2)))", "{}", ""},
        {"dict(overlap_offsets=[0, 1.5])", "{}", cast + "list'>"},
        {"dict(overlap_medium_ids=7)", "{}", cast + "int'>"},
        {"dict(contract_revision=2**32)", "{}", cast + "int'>"},
        {"dict(domain_key=-1)", "{}", cast + "int'>"},
        {"dict(sampling_revision=1.5)", "{}", cast + "float'>"},
        {"{}", "{}", "ValueError: unknown Turbid sampling quality: High" + kQualities, "High"},
        {"{}", "{}", "", "standard", 4294967295ull},
        {"{}", "{}",
         "OverflowError: Turbid candidate limit exceeds uint32 candidate indexing: candidate_limit 4294967296 > "
         "4294967295",
         "standard", 4294967296ull},
        // The limit is tested last: an earlier fault of the same request wins.
        {"{}", "dict(sidedness=-1)", cast + "int'>", "standard", 4294967296ull},
        {"{}", "{}", "ValueError: unknown Turbid sampling quality: best" + kQualities, "best", 4294967296ull},
    };
    // failure_of returns an empty string on success, so accepted and rejected rows go through the
    // same comparison. The Python text of the row is printed to identify a failing one.
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of(request(c.extra, c.component), c.quality, c.limit), c.expected)
            << c.extra << " / " << c.component;
    }
    // A required component key missing is a KeyError that names the key, its type and the component.
    py::dict r = request();
    // The component edit goes through update, which cannot remove a key, so leaf_width is popped
    // directly. The casts refer to the same Python objects, so this changes r itself.
    r["components"].cast<py::list>()[0].cast<py::dict>().attr("pop")("leaf_width");
    EXPECT_EQ(failure_of(r), "KeyError: 'leaf_width': required key (float) missing from the Turbid components[0] dict");
}

TEST(TurbidSamplingParse, ConfigDicts) {
    const char* base =
        "dict(quality='high', sample_budget=0, seed=2**64 - 1, orientation_theta_bins=3, orientation_phi_bins=5,"
        "max_samples_per_leaf_cell=9)";
    // The budget of 0 is replaced by the default for high, as in the description parser, and the
    // largest uint64 seed passes through unchanged.
    const TurbidSampling s = parse_turbid_sampling(eval(base));
    EXPECT_EQ(s.quality, 2);
    EXPECT_EQ(s.sample_budget, 16384u);
    EXPECT_EQ(s.seed, kTurbidNoId);
    EXPECT_EQ(s.orientation_theta_bins, 3u);
    EXPECT_EQ(s.orientation_phi_bins, 5u);
    EXPECT_EQ(s.max_samples_per_leaf_cell, 9u);

    struct Case {
        const char* edit;
        std::string expected;
    };
    const std::string cast = "RuntimeError: Unable to cast Python instance of type <class '";
    // Two rows bracket the budget limit: 4194303, or 2**22 - 1, is accepted and the next value
    // overflows. 2**32 does not fit the field at all and already fails in the cast. The bin counts
    // 65536 and 32768 multiply to 2**31, one more than a signed 32-bit integer holds.
    const std::vector<Case> cases = {
        {"c", ""},
        {"{**c, 'sample_budget': 4194303}", ""},
        {"{**c, 'sample_budget': 4194304}",
         "OverflowError: Turbid accepted sample budget exceeds the native candidate/index limit: sample_budget "
         "4194304 > 4194303 (TURBID_MAX_SAMPLE_BUDGET)"},
        {"{**c, 'sample_budget': 2**32}", cast + "int'>"},
        {"{**c, 'quality': 'High'}", "ValueError: unknown Turbid sampling quality: High" + kQualities},
        {"{**c, 'quality': 3}", cast + "int'>"},
        {"{k: v for k, v in c.items() if k != 'seed'}",
         "KeyError: 'seed': required key (int >= 0) missing from the Turbid sampling config dict"},
        {"{k: v for k, v in c.items() if k != 'quality'}",
         "KeyError: 'quality': required key (str) missing from the Turbid sampling config dict"},
        {"{**c, 'orientation_phi_bins': 0}", "ValueError: Turbid orientation dimensions must be positive"},
        {"{**c, 'orientation_theta_bins': 65536, 'orientation_phi_bins': 32768}",
         "ValueError: Turbid orientation exceeds native device indexing"},
        {"{**c, 'max_samples_per_leaf_cell': 0}",
         "ValueError: Turbid maximum samples per leaf cell must be positive"},
        {"{**c, 'seed': 1.0}", cast + "float'>"},
    };
    for (const Case& c : cases) {
        py::dict scope;
        // The edits are expressions over c that build a new dict, and c itself is made afresh for
        // each row, so no row affects the next.
        scope["c"] = eval(base);
        const py::dict config = py::eval(c.edit, scope);
        std::string got;
        // The labels follow failure_of, but pybind11's value_error and type_error have no handler
        // here, so either would escape and fail the test.
        try {
            parse_turbid_sampling(config);
        } catch (py::error_already_set& e) {
            got = std::string(py::str(e.type().attr("__name__"))) + ": " + py::str(e.value()).cast<std::string>();
        } catch (py::key_error& e) {
            got = std::string("KeyError: ") + e.what();
        } catch (py::cast_error& e) {
            got = "RuntimeError: " + cast_head(e.what());
        } catch (std::invalid_argument& e) {
            got = std::string("ValueError: ") + e.what();
        } catch (std::overflow_error& e) {
            got = std::string("OverflowError: ") + e.what();
        }
        EXPECT_EQ(got, c.expected) << c.edit;
    }
}

TEST(TurbidDescriptionNames, QualityAndLeafAngleTables) {
    EXPECT_EQ(parse_turbid_quality("preview"), TurbidQuality::preview);
    EXPECT_EQ(turbid_quality_default_budget(0), 512u);
    EXPECT_EQ(turbid_quality_default_budget(1), 4096u);
    EXPECT_EQ(turbid_quality_default_budget(2), 16384u);
    // Codes run from 0 to 2, and the first one past the end must throw instead of giving some
    // budget.
    EXPECT_THROW(turbid_quality_default_budget(3), std::invalid_argument);
    const char* names[] = {"spherical", "planophile", "erectophile", "plagiophile", "extremophile", "uniform"};
    for (int code = 0; code < 6; ++code) {
        // The position in the list is the expected code, for example 3 for plagiophile.
        // Descriptions store this number, so reordering the names changes what a stored code
        // means.
        EXPECT_EQ(static_cast<int>(parse_leaf_angle_distribution(names[code])), code);
    }
}

}  // namespace
