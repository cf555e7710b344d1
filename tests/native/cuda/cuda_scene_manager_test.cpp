// The CUDA device scene: a failure at any step of a build, a refit or a
// setter leaves the scene as it was (host tables, device buffers, the
// structures in service and the device memory held), and the structures of
// the previous build keep answering traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/debug_trace.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene/launch_block.h"

namespace platform = vorn::optix::platform;
namespace scene = vorn::scene;
using vorn::SceneManager;

namespace {

// A 2 x 2 square at z = 0 made of two triangles of area 2 each. Unlike triangle() it has normals
// and texture coordinates, so a scene with both covers meshes with and without them.
scene::SceneMesh quad(std::int32_t material) {
    scene::SceneMesh m;
    m.vertices = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    m.texcoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    m.triangles = {{0, 1, 2}, {0, 2, 3}};
    m.material = material;
    return m;
}

// One right triangle without normals or texture coordinates, so those arrays stay empty.
scene::SceneMesh triangle(std::int32_t material) {
    scene::SceneMesh m;
    m.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.triangles = {{0, 1, 2}};
    m.material = material;
    return m;
}

// Row-major 3 x 4 matrices. The first raises by 1; the second moves by 5 in x and maps z to 3 - z,
// which reverses handedness. The quad thus lands at z = 1 and the triangle at z = 3, with x from 5
// to 6.
constexpr float kLifted[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1};
constexpr float kMirroredHigh[12] = {1, 0, 0, 5, 0, 1, 0, 0, 0, 0, -1, 3};

// A zero address is not read: the result is then count value-initialized elements, so a caller
// that needs to tell a missing table from a table of zeros has to check the address as well.
template <class T>
std::vector<T> device_values(std::uint64_t address, std::size_t count) {
    std::vector<T> values(count);
    if (address != 0 && count > 0)
        platform::copy_device_to_host(values.data(), reinterpret_cast<const void*>(address), count * sizeof(T),
                                      "test download");
    return values;
}
std::vector<float> device_floats(std::uint64_t address, std::size_t count) {
    return device_values<float>(address, count);
}

// Everything a failed operation must leave as it was.
struct Snapshot {
    // A field added here has to be filled in snapshot() and compared in operator== too, or a
    // change to it goes unnoticed.
    bool built;
    std::uint64_t revision;
    std::uint64_t ias;
    std::vector<std::uint64_t> gas;
    // Addresses, not contents: replacing a buffer with an equal copy also counts as a change.
    std::vector<std::uint64_t> buffers;
    std::size_t instances;
    std::vector<float> transforms;
    std::array<float, 6> bounds;
    // Together with the allocation count this reveals a temporary that a failed step did not free.
    std::size_t live_bytes;
    std::size_t live_allocations;
    std::vector<float> temperatures, emissivities, spectral;
    std::vector<float> wavelengths;
    bool thermal;
    std::size_t closures;
    std::uint64_t process_revision;
    std::vector<float> device_temperatures, device_emissivities;
    std::vector<unsigned char> launch_block;

    // Floats are compared exactly, which suits state that must not have been touched. A NaN in a
    // table would make a snapshot unequal even to itself.
    bool operator==(const Snapshot& o) const {
        return built == o.built && revision == o.revision && ias == o.ias && gas == o.gas && buffers == o.buffers &&
               instances == o.instances && transforms == o.transforms && bounds == o.bounds &&
               live_bytes == o.live_bytes && live_allocations == o.live_allocations &&
               temperatures == o.temperatures && emissivities == o.emissivities && spectral == o.spectral &&
               wavelengths == o.wavelengths && thermal == o.thermal && closures == o.closures &&
               process_revision == o.process_revision && device_temperatures == o.device_temperatures &&
               device_emissivities == o.device_emissivities && launch_block == o.launch_block;
    }
};

// Reads host tables, device addresses and device contents in one pass. It makes device copies of
// its own, so no injected failure may be armed while it runs.
Snapshot snapshot(const SceneManager& s) {
    Snapshot shot;
    shot.built = s.is_built();
    shot.revision = s.geometry_build_revision();
    shot.ias = s.ias_handle();
    for (const vorn::GpuMesh& g : s.gpu_meshes()) {
        shot.gas.push_back(g.gas_handle);
        shot.buffers.push_back(g.vertices.address());
        shot.buffers.push_back(g.indices.address());
    }
    // A table that does not exist contributes address 0, so both making and dropping one show up.
    shot.buffers.push_back(s.primitive_temperatures_buffer());
    shot.buffers.push_back(s.primitive_emissivities_buffer());
    shot.buffers.push_back(s.primitive_sif_spectra_buffer());
    shot.instances = s.content().geometry.instances.size();
    for (const scene::SceneInstance& i : s.content().geometry.instances)
        shot.transforms.insert(shot.transforms.end(), i.transform, i.transform + 12);
    shot.bounds = s.aabb();
    const platform::EmulatedPlatformState live = platform::emulated_platform_state();
    shot.live_bytes = live.live_bytes;
    shot.live_allocations = live.live_allocations;
    shot.temperatures = s.primitive_temperatures();
    shot.emissivities = s.primitive_emissivities();
    shot.spectral = s.content().spectral_params;
    shot.wavelengths = s.band_wavelengths();
    shot.thermal = s.thermal_mode();
    shot.closures = s.content().closures.property_fields.size();
    shot.process_revision = s.process_state_revision();
    // Sized by the host table, so host and device copies are recorded at the same length and a
    // device write without its host update, or the reverse, is caught.
    shot.device_temperatures = device_floats(s.primitive_temperatures_buffer(), s.primitive_temperatures().size());
    shot.device_emissivities = device_floats(s.primitive_emissivities_buffer(), s.primitive_emissivities().size());
    // Every device address and count the launches would read.
    const scene::SceneLaunchBlock block = s.build_scene_launch_block();
    // Kept as raw bytes, so the comparison covers the block's fields without naming them.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
    shot.launch_block.assign(bytes, bytes + sizeof block);
    return shot;
}

struct CudaScene : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }

    // Made with the fixture, before SetUp() runs, and destroyed after TearDown(). The scenes are
    // locals of the test bodies, so they are gone before the context they refer to.
    std::unique_ptr<vorn::OptiXContext> context = std::make_unique<vorn::OptiXContext>(0, "");

    // Two meshes, a lifted quad and a mirrored raised triangle, one material,
    // in thermal mode (so the per-primitive tables are made).
    std::unique_ptr<SceneManager> make_scene() {
        // The order fixes the numbers the tests rely on: instance 0 is the quad with primitives 0
        // and 1, instance 1 is the triangle with primitive 2.
        auto s = std::make_unique<SceneManager>(*context);
        s->set_num_bands(2);
        s->upload_spectral_params({0.25f, 0.5f, 0.75f, 1.0f});
        s->add_material(0, 0, 0, 0xFFFFFFFFu, {});
        const std::int32_t q = s->add_mesh(quad(0));
        const std::int32_t t = s->add_mesh(triangle(0));
        s->add_instance_xform(q, kLifted);
        s->add_instance_xform(t, kMirroredHigh);
        s->set_emitter(1, {0.0f, 0.0f, -1.0f}, 0);
        // Set before the build so that the build makes the per-primitive tables; without them
        // n_primitives() would not give the setters a length to check.
        s->set_thermal_mode(true, {10.0f, 11.0f});
        s->build();
        return s;
    }

    // Distances of two downward rays, onto the quad and onto the triangle (0 for a miss).
    std::vector<float> trace_down(const SceneManager& s) {
        // Both rays start at z = 10. The first meets the quad at z = 1 after 9 units. The second
        // is at (0.2, 0.2) within the triangle, which lies at z = 3, and so travels 7.
        const float origins[6] = {0.2f, 0.1f, 10.0f, 5.2f, 0.2f, 10.0f};
        const float directions[6] = {0, 0, -1, 0, 0, -1};
        std::vector<float> t(2);
        std::vector<std::int32_t> ints(2 * 4);
        bool hit[2], back[2];
        std::vector<float> normals(12);
        std::vector<std::int32_t> material(2);
        // Columns of two rows share one array: the integer columns start at 0, 2 and 4, and the
        // two normal columns, three floats per ray, start at 0 and 6.
        const scene::TraceColumnRows columns{t.data(),      ints.data(),         ints.data() + 2,  ints.data() + 4,
                                             hit,           back,                normals.data(),   normals.data() + 6,
                                             material.data()};
        vorn::optix::debug_trace_closest(s, VORN_TEST_PROGRAM_DIR, {origins, directions, 2, 1e-4f, 1e30f}, columns);
        // Embree's intersection code differs by instruction set in the last
        // float steps (9 m can come back as 8.999999 m): compare to 0.1 mm.
        const auto mm = [](float d) { return std::round(d * 1e4f) / 1e4f; };
        // A miss is reported as 0, which cannot be confused with the expected distances of 7 and
        // up.
        return {hit[0] ? mm(t[0]) : 0.0f, hit[1] ? mm(t[1]) : 0.0f};
    }

    // Fails the step after `skip` passing steps of `operation`, for every
    // step in turn, checking that each failure leaves the scene as it was;
    // returns the number of steps failed.
    int fail_every_step(SceneManager& s, const std::function<void()>& operation, const char* name) {
        // Has no upper limit of its own: it ends when the operation uses no more than skip steps
        // and so finishes before the failure is reached.
        for (int skip = 0;; ++skip) {
            // Taken again on each turn, before the failure is armed, so the snapshot's own device
            // copies do not use up the skipped steps.
            const Snapshot before = snapshot(s);
            platform::inject_failure("", 0, skip);
            bool threw = false;
            try {
                operation();
            } catch (const std::exception&) {
                threw = true;
            }
            // Read before the reset, which disarms a failure that never fired; left armed, it
            // would strike the caller's next device call.
            const bool fired = !platform::injected_failure_pending();
            platform::reset_emulated_platform();
            if (!fired) {
                EXPECT_FALSE(threw) << name;
                // Here the operation has run in full exactly once, so the caller can check its
                // effect. With skip steps failed in turn, skip is also their number.
                return skip;
            }
            EXPECT_TRUE(threw) << name << ": step " << skip << " failed silently";
            EXPECT_TRUE(snapshot(s) == before) << name << ": failing step " << skip << " changed the scene";
            // Stops at the first problem, since later steps would start from a scene that is
            // already wrong. An earlier failure in the same test ends the loop as well.
            if (::testing::Test::HasFailure()) return skip;
        }
    }
};

// Moves the quad from z = 1 to 0.5 and then fails each step of the rebuild in turn. The traced
// distance changes from 9 to 9.5 only once a build succeeds.
TEST_F(CudaScene, AFailedBuildLeavesThePreviousBuildInService) {
    auto s = make_scene();
    EXPECT_EQ(trace_down(*s), (std::vector<float>{9.0f, 7.0f}));
    // The instance record moves at once; the structures only with a build or refit.
    const float lower[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.5f};
    // Comes before the loop, so each snapshot already contains the new host transform; a failed
    // build must neither undo it nor put it in service.
    s->update_instance_transform(0, lower);
    EXPECT_TRUE(s->is_built());
    const std::uint64_t revision = s->geometry_build_revision();
    const int steps = fail_every_step(*s, [&] { s->build(); }, "build");
    // Every upload, allocation, structure build and the material uploads.
    EXPECT_GT(steps, 20);
    // The last successful attempt of the loop did the build.
    EXPECT_EQ(s->geometry_build_revision(), revision + 1);
    EXPECT_EQ(trace_down(*s), (std::vector<float>{9.5f, 7.0f}));
}

// Traces after each failure instead of comparing snapshots: handles can stay equal while the
// memory behind them has been overwritten, and only a trace would show that.
TEST_F(CudaScene, EveryFailedBuildStepKeepsTheOldStructuresTraceable) {
    auto s = make_scene();
    for (int skip = 0;; ++skip) {
        platform::inject_failure("", 0, skip);
        try {
            s->build();
        } catch (const std::exception&) {
        }
        const bool fired = !platform::injected_failure_pending();
        platform::reset_emulated_platform();
        if (!fired) break;
        // The transforms have not changed, so the old and the new structure give the same
        // distances; what counts is that a valid structure answers.
        ASSERT_EQ(trace_down(*s), (std::vector<float>{9.0f, 7.0f})) << "after failing step " << skip;
    }
}

// Covers two places where a refit can fail: the update call itself, and the wait after the update
// has been issued.
TEST_F(CudaScene, AFailedRefitLeavesTheStructureAsItWas) {
    auto s = make_scene();
    const float lower[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.5f};
    s->update_instance_transform(0, lower);
    const std::uint64_t revision = s->geometry_build_revision();
    const std::array<float, 6> bounds = s->aabb();
    platform::inject_failure("optixAccelBuild");
    try {
        s->refit_ias();
        // Reached only if the refit did not throw.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OptiX: ias refit (7999)");
    }
    EXPECT_TRUE(s->is_built());
    EXPECT_EQ(s->geometry_build_revision(), revision);
    EXPECT_EQ(trace_down(*s), (std::vector<float>{9.0f, 7.0f}));
    EXPECT_EQ(s->aabb(), bounds) << "a failed refit keeps the bounds";
    // The retry needs no new update_instance_transform() call, because the failed refit left the
    // moved host record in place.
    s->refit_ias();
    EXPECT_EQ(s->geometry_build_revision(), revision + 1);
    EXPECT_EQ(trace_down(*s), (std::vector<float>{9.5f, 7.0f}));
    // The bounds and the launch extent follow the lowered quad.
    EXPECT_EQ(s->aabb(), (std::array<float, 6>{-1, -1, 0.5f, 6, 1, 3}));
    const scene::SceneLaunchBlock block = s->build_scene_launch_block();
    EXPECT_EQ(block.extent_min[2], 0.5f);
    EXPECT_EQ(block.extent_max[2], 3.0f);

    // A failed wait after the update leaves the structure in doubt: a second
    // update puts the committed transforms back, so the scene stays built as
    // it was, and a retry takes the new transform.
    s->update_instance_transform(0, kLifted);
    platform::inject_failure("cudaStreamSynchronize");
    try {
        s->refit_ias();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CUDA: ias refit - unknown error");
    }
    EXPECT_TRUE(s->is_built());
    EXPECT_EQ(s->geometry_build_revision(), revision + 1);
    // Still the lowered quad at z = 0.5, although the host record already holds the lift to z = 1.
    EXPECT_EQ(trace_down(*s), (std::vector<float>{9.5f, 7.0f}));
    EXPECT_EQ(s->aabb(), (std::array<float, 6>{-1, -1, 0.5f, 6, 1, 3}));
    s->refit_ias();
    // Two refits have succeeded since the revision was noted; the two failed ones do not count.
    EXPECT_EQ(s->geometry_build_revision(), revision + 2);
    EXPECT_EQ(trace_down(*s), (std::vector<float>{9.0f, 7.0f}));
}

// Runs the setters one after another on a single scene, failing each device step of each, then
// checks that the final successful calls took effect on host and device.
TEST_F(CudaScene, EveryFailedSetterStepLeavesTheSceneAsItWas) {
    auto s = make_scene();
    const std::uint32_t n = s->n_primitives();
    // Two triangles of the quad and one of the other mesh. The array lengths below follow from
    // this and from the two instances.
    ASSERT_EQ(n, 3u);
    const std::vector<float> per_primitive(n, 300.0f);
    const float moved[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2};
    // The order is part of the test: each entry works on the state its predecessors left. The
    // in-place entries need the buffer made just before them, and the SIF clear needs spectra to
    // remove.
    const struct {
        const char* name;
        std::function<void()> call;
    } setters[] = {
        {"set_primitive_temperatures", [&] { s->set_primitive_temperatures(std::vector<float>(n, 290.0f)); }},
        // Again: the buffer of the same size is written in place.
        {"set_primitive_temperatures in place", [&] { s->set_primitive_temperatures(per_primitive); }},
        {"set_primitive_emissivities", [&] { s->set_primitive_emissivities(std::vector<float>(n, 0.9f)); }},
        {"set_primitive_emissivities in place", [&] { s->set_primitive_emissivities(std::vector<float>(n, 0.8f)); }},
        {"set_primitive_sif_spectra", [&] { s->set_primitive_sif_spectra(std::vector<float>(2 * n, 0.1f), 2); }},
        {"set_primitive_fluorescence_state_sided",
         [&] {
             s->set_primitive_fluorescence_state_sided(std::vector<float>(n, 0.1f), std::vector<float>(n, 0.2f), 1,
                                                       std::vector<float>(n, 5.0f), 1, std::vector<float>(n, 0.5f),
                                                       std::vector<float>(n, 0.01f), 3);
         }},
        {"clear_primitive_sif_spectra", [&] { s->clear_primitive_sif_spectra(); }},
        {"set_instance_turbid_thermal_state",
         [&] {
             s->set_instance_turbid_thermal_state({290, 291}, {280, 281}, {0.5f, 0.5f}, {0.95f, 0.95f});
         }},
        {"publish_thermal_state",
         [&] {
             // The values the setters above left, so the checks below still hold.
             s->publish_thermal_state({per_primitive, std::vector<float>(n, 0.8f), {290, 291}, {280, 281},
                                       {0.5f, 0.5f}, {0.95f, 0.95f}},
                                      {});
         }},
        {"set_instance_sif_spectra", [&] { s->set_instance_sif_spectra({0.1f, 0.2f}, 1); }},
        {"upload_spectral_params", [&] { s->upload_spectral_params({0.1f, 0.2f, 0.3f, 0.4f}); }},
        {"update_spectral_params",
         [&] {
             // Replaces two values from index 1 on, turning {0.1, 0.2, 0.3, 0.4} into {0.1, 0.9,
             // 0.8, 0.4}, as checked at the end.
             const float v[2] = {0.9f, 0.8f};
             s->update_spectral_params(1, v, 2);
         }},
        {"set_thermal_mode", [&] { s->set_thermal_mode(true, {12.0f, 13.0f, 14.0f}); }},
        {"update_instance_transform", [&] { s->update_instance_transform(1, moved); }},
        {"update_emitter_direction", [&] { s->update_emitter_direction({0.0f, 1.0f, 0.0f}); }},
        {"build_reuse_gas", [&] { s->build_reuse_gas(); }},
    };
    for (const auto& setter : setters) {
        // At least one step has to fail; a count of 0 would mean that the setter was never tested
        // under failure.
        SCOPED_TRACE(setter.name);
        EXPECT_GE(fail_every_step(*s, setter.call, setter.name), 1);
    }
    // The successful calls of the loop took effect.
    EXPECT_EQ(s->primitive_temperatures(), per_primitive);
    EXPECT_EQ(device_floats(s->primitive_temperatures_buffer(), n), per_primitive);
    EXPECT_EQ(device_floats(s->primitive_emissivities_buffer(), n), std::vector<float>(n, 0.8f));
    // A clear re-uploads the tables of what stays (here the SIF sources).
    s->set_primitive_sif_spectra(std::vector<float>(n, 0.1f), 1);
    // The earlier entries had cleared the SIF spectra, so they are set again above. With them
    // still bound, clearing the temperatures has tables to upload and thus a step that can fail.
    EXPECT_GE(fail_every_step(*s, [&] { s->clear_primitive_temperatures(); }, "clear_primitive_temperatures"), 1)
        << "the StateField tables are uploaded aside";
    EXPECT_EQ(s->primitive_temperatures_buffer(), 0u);
    EXPECT_EQ(s->band_wavelengths(), (std::vector<float>{12.0f, 13.0f, 14.0f}));
    EXPECT_EQ(s->content().spectral_params, (std::vector<float>{0.1f, 0.9f, 0.8f, 0.4f}));
}

// The callback passed to publish_thermal_state() can still refuse after the new arrays are
// prepared, so a throw from it has to discard all of them and let the exception through.
TEST_F(CudaScene, AThermalPublicationRefusedAtItsLastStepChangesNothing) {
    auto s = make_scene();
    const std::uint32_t n = s->n_primitives();
    s->set_primitive_temperatures(std::vector<float>(n, 300.0f));
    const Snapshot before = snapshot(*s);
    // Builds a fresh publication per call, so the refused and the accepted attempt get equal
    // input.
    const auto publication = [n] {
        return vorn::ThermalStatePublication{std::vector<float>(n, 295.0f), std::vector<float>(n, 0.9f), {290, 291},
                                       {280, 281}, {0.5f, 0.5f}, {0.95f, 0.95f}};
    };
    try {
        s->publish_thermal_state(publication(), [] { throw std::runtime_error("refused last"); });
        ADD_FAILURE() << "the last step's refusal did not propagate";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refused last");
    }
    EXPECT_TRUE(snapshot(*s) == before);
    EXPECT_EQ(s->instance_temperature_sunlit(), std::vector<float>{});
    // Accepted: all six arrays, on the device and in the StateField, at the next revision.
    bool last = false;
    s->publish_thermal_state(publication(), [&] { last = true; });
    EXPECT_TRUE(last);
    // One above the revision before the refusal: the refused attempt used up no number.
    EXPECT_EQ(s->process_state_revision(), before.process_revision + 1);
    EXPECT_EQ(device_floats(s->primitive_temperatures_buffer(), n), std::vector<float>(n, 295.0f));
    EXPECT_EQ(device_floats(s->primitive_emissivities_buffer(), n), std::vector<float>(n, 0.9f));
    // Index 1 is the second of the four per-instance arrays, in the order the publication lists
    // them.
    EXPECT_EQ(device_floats(s->instance_thermal_buffers()[1], 2), (std::vector<float>{280, 281}));
    EXPECT_EQ(s->instance_emissivity(), (std::vector<float>{0.95f, 0.95f}));
}

// Covers wrong lengths and non-finite values. The temperatures are set first so that there is a
// filled table which a partial write would damage.
TEST_F(CudaScene, RefusedSettersChangeNothing) {
    auto s = make_scene();
    s->set_primitive_temperatures({300, 301, 302});
    const Snapshot before = snapshot(*s);
    EXPECT_THROW(s->set_primitive_temperatures({300, 301}), std::exception);
    // The bad value sits between two good ones, so the whole array has to be checked before
    // anything is written.
    EXPECT_THROW(s->set_primitive_temperatures({300, NAN, 302}), std::exception);
    EXPECT_THROW(s->set_primitive_emissivities({0.9f}), std::exception);
    EXPECT_THROW(s->upload_spectral_params({0.1f, INFINITY}), std::exception);
    EXPECT_THROW(s->set_instance_sif_spectra({0.1f}, 1), std::exception);
    EXPECT_TRUE(snapshot(*s) == before);
}

TEST_F(CudaScene, SettersRefuseWrongLengthsWithTheirMessages) {
    auto s = make_scene();  // 3 primitives, 2 instances
    // The expected numbers follow from the scene: 3 primitives, and 2 bands times 2 instances = 4
    // for the instance spectra.
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] { s->set_primitive_temperatures({300, 301}); },
         "set_primitive_temperatures: array length 2 does not match n_primitives() = 3"},
        {[&] { s->set_primitive_emissivities({0.9f}); },
         "set_primitive_emissivities: array length 1 does not match n_primitives() = 3"},
        {[&] { s->set_instance_sif_spectra({0.1f, 0.2f, 0.3f}, 2); },
         "set_instance_sif_spectra: array length 3 != n_sif_bands * num_instances = 4"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const std::exception& e) {  // a wrong primitive length is a bad argument, as elsewhere
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Face-resolved SIF spectra of the wrong length are a bad argument, as in
    // the other modules, and reach no device buffer.
    for (const auto& call : std::initializer_list<std::function<void()>>{
             [&] { s->set_primitive_sif_spectra(std::vector<float>(5, 0.1f), 2); },
             [&] { s->set_primitive_sif_spectra_sided(std::vector<float>(6, 0.1f), std::vector<float>(3, 0.1f), 2); }}) {
        // Two bands and three primitives need 6 values per face. The first call gives 5; the
        // second gives a correct first face and a second face of 3. The one-spectrum call reports
        // the sided setter's name, so both share its check.
        try {
            call();
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "set_primitive_sif_spectra_sided: each face must contain n_sif_bands * n_primitives values");
        }
    }
    // Make_scene() sets no SIF spectra, so a nonzero address could only come from one of the
    // refused calls.
    EXPECT_EQ(s->primitive_sif_spectra_buffer(), 0u);
    // The instance thermal state is a bad argument too, as in the other modules.
    try {
        s->set_instance_turbid_thermal_state({290, 291}, {280}, {0.5f, 0.5f}, {0.9f, 0.9f});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "set_instance_turbid_thermal_state: every array length must equal num_instances()");
    }
    // Here the array length agrees with zero primitives, so the refusal rests on the missing
    // prefix sum and not on a length mismatch.
    SceneManager empty(*context);
    try {
        empty.set_primitive_temperatures({});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 makes this a starts-with test; the rest of the
        // message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("set_primitive_temperatures: per-instance prefix sum not populated.", 0),
                  0u);
    }
}

// Starts with an empty scene, where build, refit and reuse each have to refuse, and then follows
// it through build, reuse and release.
TEST_F(CudaScene, BuildRefitAndReuseFollowTheirRules) {
    SceneManager s(*context);
    try {
        s.build();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Scene is empty, nothing to build");
    }
    try {
        s.refit_ias();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "refit_ias: scene not built or update buffer not allocated. Call build() first.");
    }
    try {
        s.build_reuse_gas();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No GPU meshes to reuse. Call build() first.");
    }
    // Meshes without instances get one identity instance each.
    s.add_mesh(quad(0));
    s.add_mesh(triangle(0));
    // Adding a mesh fills only the host side; has_meshes() turns true with the build.
    EXPECT_FALSE(s.has_meshes());
    s.build();
    EXPECT_TRUE(s.has_meshes());
    EXPECT_EQ(s.num_instances(), 2);
    EXPECT_EQ(s.total_triangles(), 3u);
    // The nearest invalid ids on either side of the two valid ones.
    for (std::int32_t id : {-1, 2}) {
        try {
            s.update_instance_transform(id, kLifted);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "update_instance_transform: id " + std::to_string(id) + " out of range [0, 2)");
        }
    }
    // Reuse keeps the structures and the revision.
    const std::uint64_t revision = s.geometry_build_revision();
    const std::uint64_t ias = s.ias_handle();
    // Takes the scene out of the built state but keeps its structures, which is why
    // build_reuse_gas() can put the same handle back into service without a new revision.
    s.clear_for_reuse();
    EXPECT_FALSE(s.is_built());
    s.build_reuse_gas();
    EXPECT_TRUE(s.is_built());
    EXPECT_EQ(s.geometry_build_revision(), revision);
    EXPECT_EQ(s.ias_handle(), ias);
    // Releasing the scene frees every device buffer it holds.
    s.release_device_resources();
    EXPECT_FALSE(s.is_built());
    EXPECT_EQ(platform::live_device_bytes(), 0u);
}

// Instance i's triangles are numbered from prefix[i] up to prefix[i + 1]: the quad has 0 and 1,
// the triangle has 2, and the last entry is the total.
TEST_F(CudaScene, ThePrimitiveTablesNumberTrianglesByInstance) {
    auto s = make_scene();
    EXPECT_EQ(s->primitive_prefix(), (std::vector<std::int32_t>{0, 2, 3}));
    const scene::SceneLaunchBlock block = s->build_scene_launch_block();
    EXPECT_EQ(block.ias_handle, s->ias_handle());
    EXPECT_EQ(block.instance_count, 2);
    EXPECT_EQ(block.max_triangles_per_mesh, 2);
    EXPECT_NE(block.emitter, 0u);
    // The bounds of the build: quad at z = 1, mirrored triangle at z = 3.
    EXPECT_EQ(s->aabb(), (std::array<float, 6>{-1, -1, 1, 6, 1, 3}));
}

}  // namespace

namespace {

// The process StateField tables a launch reads: the PropertyField table with
// its StateField bindings, the binding slots and the StateField values.
struct LaunchTables {
    // Copies read back from the device, so the tests see what a launch would see and not the
    // host's idea of it.
    std::vector<scene::PropertyField> property_fields;
    std::vector<float> values;
    std::array<std::int32_t, 6> slots;
};

// Starts from the launch block's addresses and counts. A scene that has not been built has zero
// addresses, which device_values() does not read.
LaunchTables launch_tables(const SceneManager& s) {
    const scene::SceneLaunchBlock b = s.build_scene_launch_block();
    LaunchTables t;
    t.property_fields = device_values<scene::PropertyField>(b.property_fields, b.property_field_count);
    t.values = device_floats(b.state_field_values, b.state_field_value_count);
    std::copy(std::begin(b.state_field_binding_slots), std::end(b.state_field_binding_slots), t.slots.begin());
    return t;
}

// Looks for the run as consecutive values anywhere in the table, so the tests need not know at
// which offset a field was stored.
bool contains_run(const std::vector<float>& values, const std::vector<float>& run) {
    return std::search(values.begin(), values.end(), run.begin(), run.end()) != values.end();
}

}  // namespace

// Follows the tables through publish, republish, add and clear. Material entries keep the front of
// the table, bindings come behind them, and a slot holds the index of its entry or -1.
TEST_F(CudaScene, EveryPublicationAndClearRefreshesTheDeviceStateFieldTables) {
    auto s = make_scene();
    const std::size_t base = s->content().material_property_field_count;
    const LaunchTables before = launch_tables(*s);
    // Only material entries exist at first, so base is both their number and the index the first
    // binding gets.
    ASSERT_EQ(before.property_fields.size(), base);
    EXPECT_EQ(before.slots[0], -1);

    // A publication binds slot 0 behind the material entries, at once.
    s->set_primitive_temperatures({300, 301, 302});
    LaunchTables t = launch_tables(*s);
    ASSERT_EQ(t.property_fields.size(), base + 1);
    EXPECT_EQ(t.slots[0], static_cast<std::int32_t>(base));
    EXPECT_EQ(t.property_fields[base].source, 2) << "a StateField-backed entry";
    EXPECT_TRUE(contains_run(t.values, {300, 301, 302}));
    // The first publication gives revision 1, so the setters and the build in make_scene() do not
    // count as publications.
    EXPECT_EQ(s->process_state_revision(), 1u);

    // The same size again: the device buffer is reused and the tables follow.
    const std::uint64_t buffer = s->primitive_temperatures_buffer();
    s->set_primitive_temperatures({310, 311, 312});
    // An equal address proves the reuse; the contents are checked separately, because the old
    // values would sit at the same address.
    EXPECT_EQ(s->primitive_temperatures_buffer(), buffer);
    EXPECT_EQ(device_floats(buffer, 3), (std::vector<float>{310, 311, 312}));
    EXPECT_TRUE(contains_run(launch_tables(*s).values, {310, 311, 312}));
    EXPECT_EQ(s->process_state_revision(), 2u);

    // Face-resolved sources bind slots 4 and 5.
    s->set_primitive_sif_spectra_sided({1, 2, 3}, {4, 5, 6}, 1);
    t = launch_tables(*s);
    // One entry for the temperatures and one for each face.
    EXPECT_EQ(t.property_fields.size(), base + 3);
    EXPECT_GE(t.slots[4], 0);
    EXPECT_GE(t.slots[5], 0);
    EXPECT_EQ(s->process_state_revision(), 3u);

    // Clears unbind at once and are no publications: the revision stays.
    s->clear_primitive_temperatures();
    s->clear_primitive_sif_spectra();
    t = launch_tables(*s);
    // Both the added entries and their slots have to go: a slot left behind would point past the
    // end of the table.
    EXPECT_EQ(t.property_fields.size(), base);
    EXPECT_EQ(t.slots, before.slots);
    EXPECT_EQ(s->process_state_revision(), 3u);
    for (std::size_t k = 0; k < base; ++k) EXPECT_EQ(t.property_fields[k].source, before.property_fields[k].source);

    // A refused fluorescence publication leaves the revision as well.
    const std::vector<float> ones(3, 1.0f);
    try {
        // Each array has the three values that one band needs; it is the final argument of -1 that
        // makes the publication incomplete.
        s->set_primitive_fluorescence_state_sided(ones, ones, 1, ones, 1, ones, ones, -1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "primitive fluorescence StateField publication is incomplete");
    }
    EXPECT_EQ(s->process_state_revision(), 3u);
}

// Values set before the first build are kept on the host and reach the device with the build, so a
// caller may set state and geometry in either order.
TEST_F(CudaScene, AnUnbuiltSceneGetsItsStateFieldTablesFromTheBuild) {
    auto s = std::make_unique<SceneManager>(*context);
    s->set_num_bands(1);
    s->upload_spectral_params({0.5f});
    s->add_material(0, 0, 0, 0xFFFFFFFFu, {});
    s->add_instance_xform(s->add_mesh(quad(0)), kLifted);
    s->set_thermal_mode(true, {10.0f});
    s->set_primitive_temperatures({295, 296});  // two triangles, counted from the instances
    EXPECT_EQ(s->build_scene_launch_block().state_field_values, 0u) << "nothing on the device before a build";
    s->build();
    const LaunchTables t = launch_tables(*s);
    const std::size_t base = s->content().material_property_field_count;
    // One binding behind the material entries, the same layout as when a built scene receives a
    // publication.
    ASSERT_EQ(t.property_fields.size(), base + 1);
    EXPECT_EQ(t.slots[0], static_cast<std::int32_t>(base));
    EXPECT_TRUE(contains_run(t.values, {295, 296}));
}

// Gives the spectra two bands and the source fields three, so that a setter overwriting the shared
// band count would be noticed.
TEST_F(CudaScene, InstanceSourceFieldsKeepTheFluorescenceBandCount) {
    auto s = make_scene();  // two instances
    s->set_instance_sif_spectra({0.1f, 0.2f, 0.3f, 0.4f}, 2);
    EXPECT_EQ(s->sif_band_count(), 2);
    SceneManager::InstanceSifSourceFields f;
    const int bands = 3, n = 2;
    // Three bands times two instances, so 6 values per spectrum array; the bounds and grid sizes
    // hold three numbers per instance instead.
    f.spatial_spectra.assign(bands * n, 0.5f);
    f.orientation_spectra.assign(bands * n, 0.5f);
    f.joint_spectra.assign(bands * n, 0.5f);
    f.direct_joint_spectra.assign(bands * n, 0.5f);
    f.bounds_min.assign(3 * n, 0.0f);
    f.bounds_max.assign(3 * n, 1.0f);
    f.grid_dims.assign(3 * n, 1);
    s->set_instance_sif_source_fields(f, bands, 1, 1, 1);
    // The source fields' bands only size their arrays.
    EXPECT_EQ(s->sif_band_count(), 2);
    EXPECT_EQ(s->build_scene_launch_block().fluorescence_band_count, 2);
    EXPECT_EQ(s->instance_sif_source_fields().spatial_cell_stride, 1);
}

// Gathers the edge cases of the per-primitive tables: no tables, a triangle without area, a
// mirrored instance, one spectrum for two faces, and an invalid entry count.
TEST_F(CudaScene, PerPrimitiveTablesAndSpectraAtTheirEdges) {
    SceneManager s(*context);
    s.set_num_bands(1);
    s.upload_spectral_params({0.5f});
    s.add_material(0, 0, 0, 0xFFFFFFFFu, {});
    scene::SceneMesh flat = triangle(0);
    flat.vertices = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};  // collinear
    s.add_instance_xform(s.add_mesh(flat), kLifted);
    s.add_instance_xform(s.add_mesh(quad(0)), kMirroredHigh);
    s.build();
    EXPECT_TRUE(s.primitive_material_ids().empty()) << "no prefix table outside the per-primitive configuration";

    // The switch takes effect with the next build, hence the second build() call.
    s.set_populate_primitive_soa(true);
    s.build();
    ASSERT_EQ(s.primitive_areas().size(), 3u);
    // The three points lie on one line, so the cross product of the edges is zero and cannot be
    // normalized; the table then holds area 0 and the normal (0, 0, 1) instead of NaN.
    EXPECT_EQ(s.primitive_areas()[0], 0.0f);
    EXPECT_EQ(std::vector<float>(s.primitive_normals().begin(), s.primitive_normals().begin() + 3),
              (std::vector<float>{0, 0, 1}));
    // The quad mirrored in z stays in a horizontal plane: area 2 per
    // triangle, and the world edges' cross product still points along +z.
    EXPECT_FLOAT_EQ(s.primitive_areas()[1], 2.0f);
    // Normals are packed three floats per primitive, so index 5 is the z component of primitive 1,
    // the quad's first triangle.
    EXPECT_FLOAT_EQ(s.primitive_normals()[5], 1.0f);

    // One spectrum for both faces: the device holds it twice, normal face first.
    const std::vector<float> spectra = {1, 2, 3, 4, 5, 6};  // 2 bands x 3 primitives
    s.set_primitive_sif_spectra(spectra, 2);
    // Two faces times two bands times three primitives make 12 values.
    const std::vector<float> device = device_floats(s.primitive_sif_spectra_buffer(), 12);
    EXPECT_EQ(std::vector<float>(device.begin(), device.begin() + 6), spectra);
    EXPECT_EQ(std::vector<float>(device.begin() + 6, device.end()), spectra);

    // A PropertyField list shorter than its material part cannot take bindings.
    scene::SceneContent& content = s.content_for_requirements();
    const std::uint64_t base = content.material_property_field_count;
    // One more than the list holds, so the material part would end beyond the table's end.
    content.material_property_field_count = content.closures.property_fields.size() + 1;
    // Taken after the count was altered, so the comparison shows only what the refused setter did.
    const Snapshot before = snapshot(s);
    try {
        s.set_primitive_temperatures({300, 301, 302});
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "OptiX process StateField descriptor base is invalid");
    }
    EXPECT_TRUE(snapshot(s) == before);
    // Puts the true count back, so the scene is consistent again when it is destroyed.
    content.material_property_field_count = base;
}
