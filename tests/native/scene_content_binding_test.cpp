// The shared scene-content methods bound on stand-in scene classes, through
// the embedded interpreter: the module's backend record decides signatures,
// defaults and argument rules, and a scene with a change guard takes it for
// every changing method and for no query.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backends/cpu/backend_record.h"
#include "backends/vulkan/backend_record.h"
#include "core/binding/scene_content_binding.h"

namespace py = pybind11;
using namespace vorn;

namespace {

// Records what the binding hands over. Id is the scene's instance id type.
template <class Id>
struct StandInScene {
    // Both content_for_requirements() and content() return references to this one object, so
    // whatever is written through the first is seen through the second.
    scene::SceneContent content_;
    // The mesh id is stored as a float so that a whole add_instance call compares as one array;
    // the small ids used here convert exactly.
    std::array<float, 5> instance{};  // mesh, x, y, z, scale
    std::array<float, 12> transform{};
    // Starts at -1, an id no test passes, so a call that never arrived can't look like a recorded
    // one. The type follows the scene class: 64 bits in GuardedScene, 32 bits in UnguardedScene.
    Id transform_id = -1;
    float fov = 0;

    // Stubs like this one return a fixed value and record nothing, so a test can tell only whether
    // the arguments were accepted, not what they held.
    std::int32_t add_mesh(scene::SceneMesh) { return 0; }
    std::int32_t add_instance(std::int32_t mesh, float x, float y, float z, float scale) {
        instance = {static_cast<float>(mesh), x, y, z, scale};
        return 0;
    }
    // Reads exactly twelve floats and keeps a copy, so the pointer need only be valid during the
    // call. The mesh id is dropped.
    std::int32_t add_instance_xform(std::int32_t, const float* t) {
        std::copy(t, t + 12, transform.begin());
        return 0;
    }
    // Never reads through the pointer, so the batch cases judge argument names and shapes alone.
    std::int32_t add_instances_xform(std::int32_t, const float*, std::uint64_t) { return 0; }
    void update_instance_transform(Id id, const float* t) {
        transform_id = id;
        std::copy(t, t + 12, transform.begin());
    }
    void refit_ias() {}
    void set_num_bands(std::int32_t) {}
    scene::SceneContent& content_for_requirements() { return content_; }
    std::int32_t add_material(std::int32_t, std::int32_t, std::int32_t, std::uint32_t, const std::array<float, 8>&) {
        return 0;
    }
    std::int32_t add_texture2d(std::int32_t, std::int32_t, std::int32_t, const std::vector<float>&,
                               const std::vector<float>&, const scene::TextureSampling&,
                               const std::vector<std::uint8_t>&) {
        return 0;
    }
    std::int32_t add_rgb_texture2d(std::int32_t, std::int32_t, const std::vector<float>&, bool,
                                   const std::vector<float>&, const std::vector<float>&,
                                   const scene::TextureSampling&, const std::vector<std::uint8_t>&) {
        return 0;
    }
    void bind_material_texture(std::int32_t, std::int32_t, std::int32_t, std::int32_t, float) {}
    void upload_spectral_params(std::vector<float>) {}
    void set_emitter(std::int32_t, const std::array<float, 3>&, std::int32_t) {}
    void update_emitter_direction(const std::array<float, 3>&) {}
    // Keeps only the field of view, the one sensor value the tests compare after the binding has
    // converted it.
    void set_sensor(const scene::SensorBlock& block, const scene::SensorTail&, bool) { fov = block.fov; }
    void set_sky(std::int32_t) {}
    void set_directional_sky(std::int32_t) {}
    void set_hw_sky(std::int32_t, float, float, float) {}
    void set_repetitive(std::int32_t, float, float) {}
    void set_measurement_plane(float) {}
    void clear_for_reuse() {}
    void build() {}
    void build_reuse_gas() {}
    const scene::SceneContent& content() const { return content_; }
    std::uint64_t geometry_build_revision() const { return 0; }
    std::int32_t n_primitives() const { return 0; }
    std::vector<std::int32_t> instance_triangle_counts() const { return {}; }
    std::vector<std::int32_t> get_instance_primitive_offsets() const { return {0}; }
    std::vector<scene::WorldPrimitive> build_world_primitive_table() const { return {}; }
    bool is_built() const { return false; }
    bool has_meshes() const { return false; }
    std::int32_t num_instances() const { return 0; }
    std::int32_t total_triangles() const { return 0; }
    std::array<float, 6> aabb() const { return {}; }
};

// A scene whose queries may run without the interpreter lock: it counts the
// change guards taken.
struct GuardedScene : StandInScene<std::int64_t> {
    // Only ever grows, so tests compare it before and after a call instead of expecting a fixed
    // total.
    int guards = 0;
    // Returns a plain number where a lock object might be expected: nothing is held, so nothing
    // needs releasing, and the count alone shows that the guard was asked for.
    int lock_for_change() { return ++guards; }
};
using UnguardedScene = StandInScene<std::int32_t>;

// One module (made once: a C++ type registers once per interpreter) holding
// both classes, bound with the CPU and the Vulkan record. Never freed, as it
// must not outlive the interpreter's finalisation.
const py::module_& stand_in_module() {
    // The static is initialised by calling the lambda, so the first call builds the module and
    // later calls return the same one. Registering either class a second time would make pybind11
    // throw.
    static const py::module_* module = [] {
        // Static because Python keeps a pointer to the definition for as long as the module lives;
        // a local one would dangle once the lambda returned.
        static py::module_::module_def def;
        auto* m = new py::module_(py::module_::create_extension_module("stand_in_scenes", nullptr, &def));
        py::class_<GuardedScene> cpu(*m, "CpuRecordScene");
        cpu.def(py::init<>());
        binding::def_scene_content_methods(cpu, kEmbreeBackend);
        py::class_<UnguardedScene> vk(*m, "VulkanRecordScene");
        vk.def(py::init<>());
        binding::def_scene_content_methods(vk, kVulkanBackend);
        return m;
    }();
    return *module;
}

// "" when `code` runs, else the Python exception's type name.
std::string outcome(const py::object& scene, const std::string& code) {
    // A new dictionary for each call, so names assigned by one snippet can't leak into the next.
    // The scene itself is shared, and what a snippet changes in it stays.
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    scope["s"] = scene;
    try {
        // Runs the text as statements and drops any value. A C++ exception thrown inside a bound
        // method comes back as a Python one, for example std::invalid_argument as ValueError, and
        // so ends up in the handler below.
        py::exec(code, scope);
    } catch (py::error_already_set& e) {
        return py::str(e.type().attr("__name__"));
    }
    return "";
}

// Runs each snippet against both scenes and compares the exception name. TypeError means pybind11
// found no matching signature: an unknown keyword, a missing argument or an id too wide for its
// type. ValueError means the signature matched but the value was then refused, as with the 3 by 4
// array under the CPU record.
TEST(SceneContentBinding, SignaturesFollowTheBackendRecord) {
    const py::module_& m = stand_in_module();
    py::object cpu = m.attr("CpuRecordScene")();
    py::object vk = m.attr("VulkanRecordScene")();
    struct Case {
        const char* code;
        const char* cpu;  // outcome under the CPU record
        const char* vk;   // outcome under the Vulkan record
    };
    // The id 2**40 is 1099511627776, above the 32-bit limit of 2147483647, so only the scene with
    // 64-bit ids takes it. The recorded fields are not read until the table is done, so the order
    // of the cases doesn't matter.
    const Case cases[] = {
        {"s.add_instance(0)", "", "TypeError"},
        {"s.add_instance(0, 1.0, 2.0, 3.0)", "", ""},
        {"s.add_instance_xform(mesh_id=0, xform=np.arange(12.0))", "", "TypeError"},
        {"s.add_instance_xform(mesh_id=0, transform=np.arange(12.0))", "TypeError", ""},
        {"s.add_instance_xform(0, np.zeros((3, 4)))", "ValueError", ""},
        {"s.add_instances_xform(mesh_id=0, xforms=np.zeros((2, 12)))", "", "TypeError"},
        {"s.add_instances_xform(mesh_id=0, transforms=np.zeros((2, 12)))", "TypeError", ""},
        {"s.update_instance_transform(id=3, xform=np.arange(12.0))", "", "TypeError"},
        {"s.update_instance_transform(instance_id=3, transform=np.arange(12.0))", "TypeError", ""},
        {"s.update_instance_transform(2**40, np.arange(12.0))", "", "TypeError"},
        {"s.set_emitter(type=0, direction=np.ones(3), spectral_offset=0)", "TypeError", ""},
        {"s.set_emitter(0, np.ones(3), 0)", "", ""},
        {"s.update_emitter_direction(direction=np.ones(3))", "TypeError", ""},
        {"s.upload_spectral_params(parameters=np.ones(4))", "TypeError", ""},
        {"s.set_measurement_plane(height=2.0)", "", "TypeError"},
        {"s.set_repetitive(num_repetitions=2, scene_x_size=1.0, scene_y_size=1.0)", "", "TypeError"},
        {"s.set_repetitive(count=2, scene_x_size=1.0, scene_y_size=1.0)", "TypeError", ""},
        {"s.set_sensor(0, 4, 4, 1.0, 1.0, cam_xform=np.zeros(16))", "", "TypeError"},
        {"s.set_sensor(0, 4, 4, 1.0, 1.0, camera_transform=np.zeros(16))", "TypeError", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(cpu, c.code), c.cpu) << "CPU record: " << c.code;
        EXPECT_EQ(outcome(vk, c.code), c.vk) << "Vulkan record: " << c.code;
    }

    // Defaults and conversions reach the scene as the record says.
    ASSERT_EQ(outcome(cpu, "s.add_instance(4)"), "");
    // Only the mesh id was passed; the zeros and the scale of 1 are defaults. The cast gives a
    // reference to the object Python holds, not a copy, so it shows what the call stored.
    EXPECT_EQ(cpu.cast<GuardedScene&>().instance, (std::array<float, 5>{4, 0, 0, 0, 1}));
    ASSERT_EQ(outcome(vk, "s.add_instance_xform(0, np.arange(12.0).reshape(3, 4))"), "");
    // Index 11 is the last of the twelve values, and the array starts as zeros, so a copy that
    // stopped short would show here.
    EXPECT_EQ(vk.cast<UnguardedScene&>().transform[11], 11.0f);
    ASSERT_EQ(outcome(cpu, "s.update_instance_transform(2**40, np.arange(12.0))"), "");
    // Cut to 32 bits this id would become 0, so equality proves the full width got through.
    EXPECT_EQ(cpu.cast<GuardedScene&>().transform_id, std::int64_t{1} << 40);
    for (const py::object& s : {cpu, vk}) ASSERT_EQ(outcome(s, "s.set_sensor(0, 4, 4, 1.0, 1.0, np.zeros(16), 90.0)"), "");
    // The expected value comes from the record's own function, so this checks that the binding
    // applies that conversion, without fixing its formula here.
    EXPECT_EQ(cpu.cast<GuardedScene&>().fov, kEmbreeBackend.scene_arguments.fov_radians(90.0f));
    EXPECT_EQ(vk.cast<UnguardedScene&>().fov, kVulkanBackend.scene_arguments.fov_radians(90.0f));
}

// Calls each method through Python and watches the guard counter. Only the class bound with the
// CPU record has lock_for_change(), so only that one is used.
TEST(SceneContentBinding, ChangingMethodsTakeTheSceneGuard) {
    const py::module_& m = stand_in_module();
    py::object s = m.attr("CpuRecordScene")();
    // Refers to the live C++ object inside `s`, so the counter is seen changing after every call;
    // it is valid only while `s` keeps the object alive.
    const GuardedScene& scene = s.cast<const GuardedScene&>();
    const char* changes[] = {
        "s.add_instance(0)",
        "s.add_instance_xform(0, np.arange(12.0))",
        "s.update_instance_transform(0, np.arange(12.0))",
        "s.add_material(0, 0)",
        "s.set_sensor(0, 4, 4, 1.0, 1.0, np.zeros(16))",
        "s.set_field_program_requirements('optical_surface', 'constant', 0, 0, 0, 0, 0, 0, 0, 0, False, 1, '')",
        "s.build()",
    };
    for (const char* code : changes) {
        const int before = scene.guards;
        outcome(s, code);  // a refused call still took the guard first
        // Exactly one more: a method that took no guard fails here, and so does one that took it
        // twice.
        EXPECT_EQ(scene.guards, before + 1) << code;
    }
    const int before = scene.guards;
    for (const char* query : {"s.is_built()", "s.aabb()", "s.sensor_config()", "s.get_primitive_areas()"}) {
        // A query must also succeed, since one refused early would leave the counter alone and
        // prove nothing.
        EXPECT_EQ(outcome(s, query), "") << query;
    }
    EXPECT_EQ(scene.guards, before) << "queries take no change guard";
}

}  // namespace
