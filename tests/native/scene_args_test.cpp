// Argument conversion of the scene-content methods, through the embedded
// interpreter: shape checks and their words per backend, first failure wins,
// and conversion into the core records.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/optix/backend_record.h"
#include "backends/vulkan/backend_record.h"
#include "core/binding/scene_args.h"
#include "core/capabilities/identities.h"

namespace py = pybind11;
using namespace vorn;
using namespace vorn::binding;

namespace {

// Writes arguments as short NumPy expressions, evaluates them in a fresh scope that holds np, and
// passes them through the binding's readers. The tables of cases compare each call with an
// expected outcome, either a pass or the kind and message of the error, which also fixes which
// check comes first when several would fail. Accepted arguments are then checked through the
// records they produce, and meshes, materials and media go on into the scene containers to show
// that the converted values fit them.
py::object eval(const std::string& expr) {
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    return py::eval(expr, scope);
}
// Returning the object as a CArray converts its type, so float64 arrays and plain lists can be
// passed. When this is called inside the lambda given to outcome_of, a failed conversion is caught
// there as well.
CArray<float> floats(const std::string& expr) { return eval(expr); }
CArray<std::int32_t> ints(const std::string& expr) { return eval(expr); }

// Kind and message of whatever the call throws; "" when it passes.
struct Outcome {
    std::string kind, message;
    bool operator==(const Outcome& o) const { return kind == o.kind && message == o.message; }
};
// GoogleTest uses this to print both outcomes when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.kind << ": " << o.message; }
// Turns an exception into a kind named after the Python error pybind11 makes of it:
// invalid_argument and domain_error both become ValueError, hence "value", and out_of_range
// becomes IndexError. The order of the handlers matters, because py::cast_error derives from
// std::runtime_error and would be reported as "runtime" if that handler came first. Exception
// types not listed here escape and fail the test.
Outcome outcome_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const py::error_already_set& e) {
        return {"python", e.what()};
    } catch (const py::cast_error& e) {
        return {"cast", e.what()};
    } catch (const std::invalid_argument& e) {
        return {"value", e.what()};
    } catch (const std::domain_error& e) {
        return {"value", e.what()};
    } catch (const std::out_of_range& e) {
        return {"index", e.what()};
    } catch (const std::runtime_error& e) {
        return {"runtime", e.what()};
    }
    return {"", ""};
}
// The text is copied into the Outcome, so a pointer into a temporary string is good enough, as in
// the Surface cases below.
Outcome value(const char* m) { return {"value", m}; }
const Outcome kOk{"", ""};

TEST(SceneArgs, AddMeshShapes) {
    const Outcome shape = value("vertices, normals, and indices must have shape (N, 3)");
    const Outcome uv = value("texcoords must have shape (N, 2) matching vertices");
    struct Case {
        const char *vertices, *normals, *indices, *texcoords;
        Outcome expected;
    };
    // The arguments stay as text so that they are evaluated inside the guarded call and can be
    // printed in the trace. np.zeros gives float64 by default, so most rows also go through the
    // conversion to float32. A (0, 3) array of normals means that none are given.
    const std::vector<Case> cases = {
        {"np.zeros((3, 3))", "np.zeros((0, 3))", "np.zeros((1, 3), 'i4')", "None", kOk},
        {"np.zeros((3, 3), 'f4')", "np.zeros((3, 2))", "np.zeros((1, 3), 'i4')", "None", shape},
        {"np.zeros(9)", "np.zeros((3, 3))", "np.zeros((1, 3), 'i4')", "None", shape},
        {"np.zeros((3, 3))", "np.zeros((3, 3))", "np.zeros((1, 2), 'i4')", "None", shape},
        {"np.zeros((3, 3))", "np.zeros((0, 3))", "np.zeros((1, 3), 'i4')", "np.zeros((3, 2))", kOk},
        {"np.zeros((3, 3))", "np.zeros((0, 3))", "np.zeros((1, 3), 'i4')", "[[0, 0], [1, 0], [0, 1]]", kOk},
        {"np.zeros((3, 3))", "np.zeros((0, 3))", "np.zeros((1, 3), 'i4')", "np.zeros((4, 2))", uv},
        {"np.zeros((3, 3))", "np.zeros((0, 3))", "np.zeros((1, 3), 'i4')", "np.zeros((3, 3))", uv},
        {"np.zeros((3, 3))", "np.zeros((0, 3))", "np.zeros((1, 3), 'i4')", "np.zeros(6)", uv},
        // The row counts are the native side's business.
        {"np.zeros((3, 3))", "np.zeros((2, 3))", "np.zeros((1, 3), 'i4')", "None", kOk},
        // First failure wins: the shapes of the three arrays come before texcoords.
        {"np.zeros((3, 4))", "np.zeros((0, 3))", "np.zeros((1, 3), 'i4')", "np.zeros((9, 2))", shape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.vertices << " " << c.normals << " " << c.indices << " " << c.texcoords);
        EXPECT_EQ(outcome_of([&] {
                      read_mesh_arguments(floats(c.vertices), floats(c.normals), ints(c.indices), 0, eval(c.texcoords));
                  }),
                  c.expected);
    }
    // NumPy's own conversion error propagates unchanged.
    EXPECT_EQ(outcome_of([&] {
                  read_mesh_arguments(floats("np.zeros((1, 3))"), floats("np.zeros((1, 3))"), ints("np.zeros((1, 3))"),
                                      0, eval("[['a', 'b']]"));
              }).kind,
              "python");
}

TEST(SceneArgs, AddMeshReadsLogicalValuesOfAnyStrides) {
    // A reversed float64 view: read in index order, converted to float32.
    scene::SceneMesh mesh = read_mesh_arguments(floats("np.arange(9.0).reshape(3, 3)[::-1]"),
                                                floats("np.zeros((0, 3))"),
                                                ints("np.array([[2, 1, 0], [0, 1, 2]])[:, ::-1]"), 4,
                                                eval("np.arange(6.0).reshape(3, 2)"));
    ASSERT_EQ(mesh.vertices.size(), 3u);
    // Reversing the rows puts 6, 7, 8 first and 0, 1, 2 last. Reading the underlying memory in
    // order would give 0 here.
    EXPECT_EQ(mesh.vertices[0].x, 6.0f);
    EXPECT_EQ(mesh.vertices[2].z, 2.0f);
    EXPECT_TRUE(mesh.normals.empty());
    // The columns are reversed, so the first triangle reads 0, 1, 2 and the second 2, 1, 0.
    EXPECT_EQ(mesh.triangles[0].v0, 0);
    EXPECT_EQ(mesh.triangles[1].v0, 2);
    // The third row of the 3 x 2 array is 4, 5.
    EXPECT_EQ(mesh.texcoords[2].v, 5.0f);
    EXPECT_EQ(mesh.material, 4);
    // The converted mesh goes through the shared validation.
    scene::SceneGeometry geometry;
    // The first mesh added gets index 0.
    EXPECT_EQ(geometry.add_mesh(mesh), 0u);
}

TEST(SceneArgs, InstanceTransformsPerBackend) {
    const SceneArgumentRules* cpu = &kEmbreeBackend.scene_arguments;
    const SceneArgumentRules* cuda = &kOptixBackend.scene_arguments;
    const SceneArgumentRules* vk = &kVulkanBackend.scene_arguments;
    const Outcome single = value("xform must have shape (12,)");
    const Outcome vk_single = value("transform must contain 12 floats");
    struct Case {
        const SceneArgumentRules* rules;
        const char* xform;
        Outcome expected;
    };
    // Embree and OptiX want a flat array of 12 values, while Vulkan counts the elements and
    // ignores the shape, so a (3, 4) matrix passes only there. A NumPy scalar has a single element
    // and is refused.
    const std::vector<Case> singles = {
        {cpu, "np.arange(12.0)", kOk},          {cuda, "np.arange(12)", kOk},           {vk, "np.arange(12.0)", kOk},
        {cpu, "np.zeros((3, 4))", single},      {cuda, "np.zeros((3, 4))", single},     {vk, "np.zeros((3, 4))", kOk},
        {cpu, "np.zeros(11)", single},          {vk, "np.zeros(11)", vk_single},        {vk, "np.float32(1)", vk_single},
        {cpu, "np.zeros(13)", single},
    };
    for (const Case& c : singles) {
        SCOPED_TRACE(::testing::Message() << c.rules->instance_transform_arg << " " << c.xform);
        EXPECT_EQ(outcome_of([&] { read_instance_xform(floats(c.xform), *c.rules); }), c.expected);
    }
    // Values in index order, whatever the strides or (for Vulkan) the shape.
    const auto reversed = read_instance_xform(floats("np.arange(12.0)[::-1]"), *cpu);
    EXPECT_EQ(reversed[0], 11.0f);
    EXPECT_EQ(reversed[11], 0.0f);
    const auto matrix = read_instance_xform(floats("np.arange(12.0).reshape(4, 3).T"), *vk);
    // The transpose has shape (3, 4) and its first row is 0, 3, 6, 9, so the second value is 3. In
    // memory order it would be 1.
    EXPECT_EQ(matrix[1], 3.0f);

    // A flat array of 12 is not taken as one row. Embree and OptiX word this refusal alike but
    // raise different kinds of error, and callers can tell them apart. Zero rows are a valid,
    // empty batch.
    const std::vector<Case> batches = {
        {cpu, "np.zeros((2, 12))", kOk},
        {cpu, "np.zeros(12)", value("add_instances_xform: expected (N, 12) float32 array")},
        {cuda, "np.zeros(12)", {"runtime", "add_instances_xform: expected (N, 12) float32 array"}},
        {vk, "np.zeros((2, 11))", value("transforms must have shape (N, 12)")},
        {cuda, "np.zeros((0, 12))", kOk},
    };
    for (const Case& c : batches) {
        SCOPED_TRACE(::testing::Message() << c.rules->instance_transform_arg << " " << c.xform);
        EXPECT_EQ(outcome_of([&] { read_instance_xforms(floats(c.xform), *c.rules); }), c.expected);
    }
    const InstanceRows rows = read_instance_xforms(floats("np.arange(24.0).reshape(2, 12)"), *cpu);
    EXPECT_EQ(rows.count, 2u);
    // Rows are stored one after another, so index 13 is row 1, column 1: 1 * 12 + 1.
    EXPECT_EQ(rows.values[13], 13.0f);
    EXPECT_EQ(read_instance_xforms(floats("np.zeros((0, 12))"), *cpu).count, 0u);
}

TEST(SceneArgs, AddMaterialResolvesSurfaceBeforeAppending) {
    struct Case {
        int type;
        const char* scalars;
        const char* surface;
        Outcome expected;
    };
    const std::string accepted =
        " (accepted: 'surface.diffuse_transmitter', 'surface.lambertian', 'surface.rpv', 'surface.water')";
    // Type 14 must name a known Surface, so an empty name is refused there. The other types tried
    // here, 0 and 3, must leave it empty and refuse even a valid name.
    const std::vector<Case> cases = {
        {14, "[]", "surface.water", kOk},
        {14, "[]", "surface.lambertian", kOk},
        {0, "[1, 2.5]", "", kOk},
        {3, "[]", "surface.water", value("surface_id is valid only for a registered Surface")},
        {0, "[]", "surface.rpv", value("surface_id is valid only for a registered Surface")},
        {14, "[]", "", value(("unknown built-in Surface identifier: " + accepted).c_str())},
        {14, "[]", "surface.Water", value(("unknown built-in Surface identifier: surface.Water" + accepted).c_str())},
        // A parameter that is no number refuses the call before the append.
        {0, "[1.0, 'x']", "", {"cast", ""}},
        // First failure wins: the Surface check precedes the parameters.
        {14, "['x']", "surface.unknown",
         value(("unknown built-in Surface identifier: surface.unknown" + accepted).c_str())},
        {0, "list(range(20))", "", kOk},  // only the first eight are read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.scalars << " " << c.surface);
        scene::MaterialTable table;
        Outcome got = outcome_of([&] { add_material(table, c.type, 8, eval(c.scalars), 2, c.surface); });
        // The rest of a cast message depends on the Python type and the build settings of
        // pybind11, so only its beginning is compared; rfind with position 0 matches at the start
        // of the text alone.
        if (c.expected.kind == "cast") {
            EXPECT_EQ(got.kind, "cast");
            EXPECT_EQ(got.message.rfind("Unable to cast Python instance of type ", 0), 0u) << got.message;
        } else {
            EXPECT_EQ(got, c.expected);
        }
        // A refused call must leave the table as it was, with no half-added material.
        EXPECT_EQ(table.materials.size(), c.expected == kOk ? 1u : 0u);
        // The two vectors run in parallel, one policy for each material at the same index, so they
        // must grow together.
        EXPECT_EQ(table.energy_policies.size(), table.materials.size());
    }
    scene::MaterialTable table;
    add_material(table, 14, 8, eval("[]"), 2, "surface.water");
    add_material(table, 0, 3, eval("[1, 2, 3, 4, 5, 6, 7, 8, 9]"), 0, "");
    EXPECT_EQ(table.materials[0].surface_id, 0xE7257071u);
    EXPECT_EQ(table.materials[0].spectral_offset, 8);
    EXPECT_EQ(table.energy_policies[0], 2);
    // A material added without a Surface stores this value with all bits set in place of an
    // identifier.
    EXPECT_EQ(table.materials[1].surface_id, 0xFFFFFFFFu);
    // Of the nine numbers given, the first eight are kept: slot 7 holds 8 and the 9 is dropped.
    EXPECT_EQ(table.materials[1].scalar_params[7], 8.0f);
    EXPECT_EQ(table.materials[1].closure_index, -1);
}

TEST(SceneArgs, TextureArrays) {
    const Outcome flat = value("texture values and wavelengths must be flat arrays");
    const Outcome validity = value("texture validity must be a flat array");
    const Outcome map = value("world_to_texel must be a flat array of six coefficients");
    struct Case {
        const char *values, *wavelengths, *world_to_texel, *validity;
        Outcome expected;
    };
    // The number of dimensions counts as well as the number of elements: np.eye(2, 3) has six
    // coefficients and is still refused, and so is a scalar validity. The last two rows fix the
    // order of the checks: values and wavelengths first, then validity, then the map.
    const std::vector<Case> cases = {
        {"np.zeros(6)", "np.zeros(3)", "None", "None", kOk},
        {"np.zeros((2, 3))", "np.zeros(3)", "None", "None", flat},
        {"np.zeros(6)", "np.zeros((1, 3))", "None", "None", flat},
        {"np.zeros(6)", "np.zeros(3)", "[1, 0, 0, 0, 1]", "None", map},
        {"np.zeros(6)", "np.zeros(3)", "np.eye(2, 3)", "None", map},
        {"np.zeros(6)", "np.zeros(3)", "[1, 0, 0, 0, 1, float('nan')]", "None", kOk},  // finiteness is checked natively
        {"np.zeros(6)", "np.zeros(3)", "None", "np.ones((1, 2))", validity},
        {"np.zeros(6)", "np.zeros(3)", "None", "np.array([1.0, 0.0])", kOk},
        {"np.zeros(6)", "np.zeros(3)", "None", "np.uint8(1)", validity},
        // First failure wins.
        {"np.zeros((2, 3))", "np.zeros(3)", "[1]", "np.ones((1, 2))", flat},
        {"np.zeros(6)", "np.zeros(3)", "[1]", "np.ones((1, 2))", validity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.values << " " << c.wavelengths << " " << c.world_to_texel << " "
                                          << c.validity);
        EXPECT_EQ(outcome_of([&] {
                      read_texture2d_arguments(floats(c.values), floats(c.wavelengths), 0, 1, 0, -1.0f,
                                               eval(c.world_to_texel), 1, eval(c.validity));
                  }),
                  c.expected);
    }
    // Six values, no wavelengths and three validity flags are accepted together, so this step
    // compares no lengths with one another. None for the map must yield the identity, which is
    // checked below.
    const TextureArguments args = read_texture2d_arguments(floats("np.arange(6.0)[::-1]"), floats("np.zeros(0)"), 1,
                                                           2, 0, 0.5f, eval("None"), 2, eval("[1, 0, 1]"));
    EXPECT_EQ(args.values[0], 5.0f);
    EXPECT_EQ(args.sampling.world_to_texel, scene::kIdentityWorldToTexel);
    EXPECT_EQ(args.sampling.mapping, 1);
    EXPECT_EQ(args.sampling.filter, 2);
    EXPECT_EQ(args.sampling.mip_level_count, 2);
    EXPECT_EQ(args.sampling.outside_spectral_value, 0.5f);
    // The validity list arrives as integers and is stored as one byte per entry.
    EXPECT_EQ(args.validity, (std::vector<std::uint8_t>{1, 0, 1}));

    const Outcome rgb_flat = value("RGB values and RGB2Spec model arrays must be flat");
    // One array has too many dimensions and the other has none. Each is tried first as the RGB
    // values and then as a model array, and both uses must give the same message.
    for (const char* bad : {"np.zeros((1, 3))", "np.float32(0)"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(outcome_of([&] {
                      read_rgb_texture2d_arguments(floats(bad), floats("np.zeros(2)"), floats("np.zeros(72)"), 0, 0, 0,
                                                   -1.0f, eval("None"), 1, eval("None"));
                  }),
                  rgb_flat);
        // The map passed here has seven coefficients and is wrong too, but the flatness check
        // comes first.
        EXPECT_EQ(outcome_of([&] {
                      read_rgb_texture2d_arguments(floats("np.zeros(3)"), floats("np.zeros(2)"), floats(bad), 0, 0, 0,
                                                   -1.0f, eval("[1, 0, 0, 0, 1, 0, 0]"), 1, eval("None"));
                  }),
                  rgb_flat);
    }
}

TEST(SceneArgs, FlatArraysSensorAndEmitter) {
    EXPECT_EQ(outcome_of([&] { read_flat_floats(floats("np.zeros((2, 2))")); }),
              value("array has incorrect number of dimensions: 2; expected 1"));
    // The transpose of 0, 1 / 2, 3 has the rows 0, 2 and 1, 3, and they are read in that order
    // whatever the memory layout.
    EXPECT_EQ(values_of(floats("np.arange(4.0).reshape(2, 2).T")), (std::vector<float>{0, 2, 1, 3}));

    EXPECT_EQ(outcome_of([&] { read_emitter_direction(floats("np.zeros((1, 3))")); }),
              value("array has incorrect number of dimensions: 2; expected 1"));
    EXPECT_EQ(outcome_of([&] { read_emitter_direction(floats("np.zeros(2)")); }),
              value("emitter direction must contain three values"));
    // Values after the third are ignored, and the direction is kept as given, without scaling it
    // to unit length.
    EXPECT_EQ(read_emitter_direction(floats("np.array([0.0, 0.5, 2.0, 9.0])")), (std::array<float, 3>{0.0f, 0.5f, 2.0f}));

    EXPECT_EQ(outcome_of([&] { read_sensor_arguments(1, 4, 3, 1, 1, floats("np.eye(4)"), 60, 0); }),
              value("array has incorrect number of dimensions: 2; expected 1"));
    // The camera matrix has only nine values here. They fill the first nine slots, and the loop
    // below checks that the other seven are zero.
    const SensorArguments vk =
        read_sensor_arguments(1, 640, 480, 2.0f, 3.0f, floats("np.arange(1.0, 10.0)"), 90.0f, 2,
                              kVulkanBackend.scene_arguments);
    // The field of view comes in as 90 degrees and is stored as radians in a float. The expected
    // number is that float widened to double, so the comparison is exact.
    EXPECT_EQ(static_cast<double>(vk.block.fov), 1.5707963705062866);
    EXPECT_EQ(vk.block.camera_to_world[8], 9.0f);
    for (int k = 9; k < 16; ++k) EXPECT_EQ(vk.block.camera_to_world[k], 0.0f);
    EXPECT_EQ(vk.block.width, 640);
    EXPECT_EQ(vk.block.ortho_height, 3.0f);
    EXPECT_EQ(vk.tail.projection_type, 2);
    // Twenty values are given for a matrix of sixteen, and the surplus must not be written past
    // its end: slot 15 holds 15.
    const SensorArguments cpu =
        read_sensor_arguments(0, 1, 1, 1.0f, 1.0f, floats("np.arange(20.0)"), 180.0f, 0,
                              kEmbreeBackend.scene_arguments);
    EXPECT_NEAR(cpu.block.fov, 3.14159265f, 1e-6f);
    EXPECT_EQ(cpu.block.camera_to_world[15], 15.0f);
    // The block is checked as raw bytes. Bytes 80 to 91 and 100 to 127 must be zero, so a field
    // that moves into these ranges, or memory left unset there, shows up here.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&cpu.block);
    for (int k = 80; k < 92; ++k) EXPECT_EQ(bytes[k], 0) << k;
    for (int k = 100; k < 128; ++k) EXPECT_EQ(bytes[k], 0) << k;
}

TEST(SceneArgs, OpticalMediaArraysAndView) {
    scene::SceneContent content;
    // One material has to exist first, because the list of medium ids passed below must have one
    // entry for each material.
    content.materials.add_material(0, 0, 0, kNoBuiltinSurface);
    // Arrays are copied whole in row-major order whatever their shape.
    set_optical_turbid_media(content, floats("np.array([[1.0, 2.0]])"), ints("[0, 5]"), ints("[1, -1]"),
                             floats("[0.1, 0.0]"), ints("[1]"));
    // The density array has shape (1, 2), and its two elements make two media: the element count
    // decides, not the rows.
    ASSERT_EQ(content.media.media.size(), 2u);
    // Two medium ids for a single material are refused. The size check afterwards shows that the
    // media set earlier survive the failed call.
    EXPECT_EQ(outcome_of([&] {
                  set_optical_turbid_media(content, floats("[1.0]"), ints("[0]"), ints("[1]"), floats("[0.1]"),
                                           ints("[0, 0]"));
              }),
              value("material_medium_ids length must equal the material count."));
    EXPECT_EQ(content.media.media.size(), 2u);

    // Medium 0 becomes homogeneous while medium 1 stays as it was, so the two views below cover
    // both kinds.
    content.media.set_homogeneous_medium(0, 2, 300.0f, 1.5f, 0.5f);
    py::dict d = optical_turbid_medium_dict(content.media, 1);
    std::vector<std::string> keys;
    for (auto item : d) keys.push_back(py::cast<std::string>(item.first));
    EXPECT_EQ(keys, (std::vector<std::string>{"leaf_area_density", "leaf_characteristic_length", "leaf_angle_type",
                                              "orientation", "material_id", "medium_kind",
                                              "homogeneous_spectral_offset", "homogeneous_temperature",
                                              "extinction_majorant", "maximum_scattering", "projection_g"}));
    EXPECT_EQ(py::cast<std::string>(d["medium_kind"]), "vegetation");
    // Material 0 was given medium id 1 above, so the view of medium 1 reports material 0.
    EXPECT_EQ(py::cast<int>(d["material_id"]), 0);
    EXPECT_EQ(py::len(d["projection_g"]), 91u);
    // The first entry is 2 / pi, about 0.63662; the tolerance allows for the rounding of a
    // computed float.
    EXPECT_NEAR(py::cast<double>(d["projection_g"].cast<py::list>()[0]), 2.0 / 3.14159265358979, 1e-5);
    py::dict h = optical_turbid_medium_dict(content.media, 0);
    EXPECT_EQ(py::cast<std::string>(h["medium_kind"]), "homogeneous");
    EXPECT_EQ(py::cast<double>(h["extinction_majorant"]), 1.5);
    // With two media the valid indices are 0 and 1. Both -1 and 2 are refused with the same error,
    // so a negative index does not count from the end as it would in Python.
    EXPECT_EQ(outcome_of([&] { optical_turbid_medium_dict(content.media, -1); }),
              (Outcome{"index", "invalid vector subscript"}));
    EXPECT_EQ(outcome_of([&] { optical_turbid_medium_dict(content.media, 2); }),
              (Outcome{"index", "invalid vector subscript"}));
}

}  // namespace
