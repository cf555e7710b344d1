// The energy-balance and leaf radiative-transfer runs of the CUDA module on
// the emulated device, with the module's own programs: a failure at every
// device step of a run leaves the outputs of the last successful run
// readable and the next run exactly as it would have been; the launch
// parameters the programs read stand where they must; a refit moves the
// instance tables the programs place elements from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/programs/energy_balance_params.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/energy_balance_run.h"
#include "backends/optix/runs/leaf_rrt_run.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/identities.h"
#include "core/processes/field_program.h"

namespace platform = vorn::optix::platform;
using vorn::Simulator;

namespace {

// Both matrices hold three rows of four, with the translation in the last column of each row.
// kLifted turns a quarter turn about z and then shifts: x' = 1.5 - y, y' = x + 2, z' = z + 0.9, so
// the point (1, 0, 0) lands at (1.5, 3, 0.9).
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
const float kLifted[12] = {0, -1, 0, 1.5f, 1, 0, 0, 2.0f, 0, 0, 1, 0.9f};

// The runs hand out device addresses as plain integers, so the cast back to a pointer happens
// here. The count must not exceed what the run wrote, since nothing here can check it.
std::vector<float> download(std::uint64_t address, std::size_t count) {
    std::vector<float> host(count);
    platform::copy_device_to_host(host.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
                                  count * sizeof(float), "test download");
    return host;
}

// A periodic ground with three tilted leaf instances inside a leaf-medium
// box, one band (or `bands` of the same optics), in the per-primitive
// configuration: every run has work.
struct Canopy {
    // Declaration order matters: the scene and the simulator are both built from *context, so the
    // context must be initialised first, and it is destroyed last.
    std::unique_ptr<vorn::OptiXContext> context = std::make_unique<vorn::OptiXContext>(0, "");
    std::unique_ptr<vorn::SceneManager> scene = std::make_unique<vorn::SceneManager>(*context);
    Simulator simulator{*context, VORN_TEST_PROGRAM_DIR};

    explicit Canopy(std::int32_t bands = 1) {
        vorn::SceneManager& s = *scene;
        s.set_num_bands(bands);
        // Rows of `bands` values: ground reflectance, then the leaves' R, Rb, T.
        std::vector<float> table;
        // Each optical value is repeated once per band, so the table holds 4 * bands floats and
        // the leaves' rows begin at index `bands`. With 130 bands that is 520 floats and the leaf
        // rows start at 130, the offset given to the two leaf materials below.
        for (const float v : {0.4f, 0.1f, 0.08f, 0.05f}) table.insert(table.end(), static_cast<std::size_t>(bands), v);
        s.upload_spectral_params(table);
        s.add_material(14, 0, 0, vorn::builtin_surface_id("surface.lambertian"), {});
        s.add_material(14, bands, 0, vorn::builtin_surface_id("surface.diffuse_transmitter"), {});
        // This has the same optics as material 1 but an index of its own, so that the medium map
        // further down can give the hull a medium and leave the leaves without one.
        s.add_material(14, bands, 0, vorn::builtin_surface_id("surface.diffuse_transmitter"), {});
        vorn::scene::SceneMesh ground;
        ground.vertices = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}};
        ground.triangles = {{0, 1, 2}, {0, 2, 3}};
        ground.material = 0;
        // Instances number in the order they are added: the ground is 0, the leaves 1 to 3 and the
        // hull 4. Primitives follow the same order: 2 ground triangles, 3 leaves and 12 hull
        // triangles make the 17 that the tests below count on.
        s.add_instance_xform(s.add_mesh(ground), kIdentity);
        vorn::scene::SceneMesh leaf;
        leaf.vertices = {{-0.4f, -0.3f, 0}, {0.4f, -0.3f, 0}, {0, 0.5f, 0.2f}};
        leaf.triangles = {{0, 1, 2}};
        leaf.material = 1;
        const std::int32_t leaf_mesh = s.add_mesh(leaf);
        // The first leaf is only shifted, the second is also turned about z and the third tilted
        // about x. All three stay between the heights 0.2 and 1.4 of the hull; the tilted one, for
        // example, reaches from 0.62 to 1.26.
        const float placed[3][12] = {{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0.6f},
                                     {0, 1, 0, 2.5f, -1, 0, 0, 1.5f, 0, 0, 1, 1.1f},
                                     {1, 0, 0, 3, 0, 0.8f, -0.6f, 3, 0, 0.6f, 0.8f, 0.8f}};
        for (const auto& t : placed) s.add_instance_xform(leaf_mesh, t);
        vorn::scene::SceneMesh hull;
        // Corner numbers follow the coordinates: add 1 for x = 4, 2 for y = 4 and 4 for the upper
        // face, so corner 3 is (4, 4, 0.2). The twelve triangles below rely on this order.
        hull.vertices = {{0, 0, 0.2f}, {4, 0, 0.2f}, {0, 4, 0.2f}, {4, 4, 0.2f},
                         {0, 0, 1.4f}, {4, 0, 1.4f}, {0, 4, 1.4f}, {4, 4, 1.4f}};
        hull.triangles = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                          {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
        hull.material = 2;
        s.add_instance_xform(s.add_mesh(hull), kIdentity);
        // The last list has one entry per material: -1 for the ground and the leaves, and medium 0
        // for material 2, the hull.
        s.set_optical_turbid_media({0.8f}, {0}, {1}, {0.0f}, {-1, -1, 0});
        // The repeat lengths equal the 4 by 4 extent of the ground and the hull, so neighbouring
        // copies meet without a gap or an overlap.
        s.set_repetitive(1000, 4.0f, 4.0f);
        s.set_populate_primitive_soa(true);
        s.build();
        vorn::set_field_program_requirements(s.content_for_requirements(), "optical_surface", "constant", 0, 0, 0, 0,
                                             0, 0, 1, 3, false, 1, std::string(64, '0'));
    }
};

// One run and the values it leaves: the outputs read back from the device
// for the runs that keep them there, the result vectors otherwise.
struct RunCase {
    const char* name;
    // This makes a complete run and returns host copies of its values, so that they can still be
    // compared after later runs have used the device.
    std::function<std::vector<std::vector<float>>(Canopy&)> run;
    // The outputs the last successful run left on the device (none for the multiband run).
    std::function<std::vector<std::vector<float>>(Canopy&)> published;
};

// Only the two ground triangles and the three leaves are given a value; the remaining twelve
// entries, one per hull triangle, are zero by initialisation.
const float kAlbedos[17] = {0.3f, 0.3f, 0.1f, 0.1f, 0.1f};  // ground, leaves; the hull bounds the medium
// Three points, x, y and z each, at heights 0.5, 1.0 and 1.3, which lie inside the hull's range of
// 0.2 to 1.4.
const float kPositions[9] = {1, 1, 0.5f, 2, 3, 1.0f, 3.5f, 0.5f, 1.3f};
const float kNormals[9] = {0, 0, 1, 0.3f, 0, 1, 0, -1, 0.2f};
const std::int32_t kMedia[3] = {0, 0, 0};
// Instance 4 is the hull, the fifth instance the Canopy constructor adds.
const std::int32_t kInstances[3] = {4, 4, 4};
// Three samples need four offsets; equal neighbours make each sample's range empty.
const std::int32_t kOffsets[4] = {0, 0, 0, 0};
const float kSun[1] = {1.0f}, kSky[1] = {0.2f}, kOptics[1] = {0.1f};

// The request holds pointers to the constants above, not copies of their own making. Those
// constants live for the whole program, so returning the request by value leaves no dangling
// pointer. A shorter array would need a smaller n_samples as well.
vorn::TurbidLeafRrtRequest leaf_request() {
    vorn::TurbidLeafRrtRequest r = vorn::init_turbid_leaf_rrt_request();
    r.samples.positions = kPositions;
    r.samples.normals = kNormals;
    r.samples.medium_ids = kMedia;
    r.samples.instance_ids = kInstances;
    r.samples.active_offsets = kOffsets;
    r.n_samples = 3;
    r.n_bands = 1;
    r.rays_per_sample = 4;
    r.sun_dir_x = 0.4f;
    r.sun_irradiance = kSun;
    r.sky_diffuse_radiance = kSky;
    // With one band a single value is enough for each of the three optics, so they can share one
    // array.
    r.medium_reflectance = r.medium_back_reflectance = r.medium_transmittance = kOptics;
    return r;
}

// Each case pairs a run with a reader of what that run left on the device. Both must list their
// outputs in the same order, because the failure test compares them with one reference.
std::vector<RunCase> run_cases() {
    using Values = std::vector<std::vector<float>>;
    return {
        {"single band",
         [](Canopy& c) {
             vorn::optix::EnergyBalanceRequest r;
             r.n_samples = 6;
             r.sun_irradiance = 1.0f;
             r.sky_diffuse_radiance = 0.2f;
             r.sun_dir_x = 0.3f;
             r.sw_albedos = kAlbedos;
             r.sw_albedos_count = 17;
             const auto out = vorn::optix::run_energy_balance_single(c.simulator, *c.scene, r);
             return Values{download(out.top, 17), download(out.bottom, 17)};
         },
         [](Canopy& c) {
             // The addresses come from the simulator's own buffers, not from a run's result: after
             // a run that threw there is no result to take them from.
             const auto& p = c.simulator.energy_balance_buffers().published;
             return Values{download(p.top.address(), 17), download(p.bottom.address(), 17)};
         }},
        {"multiband",
         [](Canopy& c) {
             vorn::optix::EnergyBalanceMultibandRequest r;
             r.n_bands = 1;
             r.n_samples = 6;
             r.max_depth = 4;
             r.sun_dir_x = 0.3f;
             r.sun_irradiance = kSun;
             r.sky_diffuse_radiance = kSky;
             const auto out = vorn::optix::run_energy_balance_multiband(c.simulator, *c.scene, r);
             // These outputs are already host vectors, so nothing on the device needs reading
             // after a failure and the case has no published reader.
             return Values{out.top, out.bottom, out.direct_top, out.direct_bottom, out.sunlit_fraction};
         },
         nullptr},
        {"leaf",
         [](Canopy& c) {
             const auto out = vorn::run_turbid_leaf_rrt_impl(c.simulator, *c.scene, leaf_request());
             return Values{download(out.top, 3), download(out.bottom, 3), download(out.direct_top, 3),
                           download(out.direct_bottom, 3), download(out.sunlit_probability, 3)};
         },
         [](Canopy& c) {
             const auto& p = c.simulator.leaf_rrt_buffers().published;
             Values v;
             // The bands come first and the sunlit probability last, matching top, bottom, direct
             // top, direct bottom and sunlit in the run above.
             for (const auto& b : p.bands) v.push_back(download(b.address(), 3));
             v.push_back(download(p.sunlit.address(), 3));
             return v;
         }},
    };
}

// For each case a reference run is recorded, then the run is repeated with the failure placed one
// device step later each time. After each failure the published outputs are compared first and a
// clean run second, both for exact equality with the reference.
TEST(CudaEnergyBalanceRuns, EveryFailedDeviceStepKeepsTheLastOutputsAndTheNextRunExact) {
    for (const RunCase& c : run_cases()) {
        SCOPED_TRACE(c.name);
        platform::reset_emulated_platform();
        Canopy canopy;
        const auto reference = c.run(canopy);
        bool any = false;
        for (const auto& v : reference)
            for (float x : v) any = any || x != 0.0f;
        ASSERT_TRUE(any) << "a run without values would prove nothing";
        ASSERT_EQ(c.run(canopy), reference) << "a second run repeats the first bit for bit";
        // Counted after two complete runs, so that buffers a run keeps for the next one are
        // already included and only a leak can change the number.
        const std::uint64_t allocations = platform::emulated_platform_state().live_allocations;
        int steps = 0;
        // `skip` is the number of device steps let through before one fails. A run of 6 steps, for
        // example, fails for skip 0 to 5; with skip 6 it finishes with the failure still pending,
        // which ends the loop with steps at 6.
        for (int skip = 0;; ++skip) {
            platform::inject_failure("", 0, skip);
            bool threw = false;
            try {
                c.run(canopy);
            } catch (const std::exception&) {
                threw = true;
            }
            // This must be read before the reset below, which clears the pending failure so that
            // the comparison run is not hit by it. The canopy is used again afterwards, so its
            // device memory has to outlive the reset.
            const bool fired = !platform::injected_failure_pending();
            platform::reset_emulated_platform();
            if (!fired) break;
            ++steps;
            EXPECT_TRUE(threw) << "step " << skip << " failed silently";
            if (c.published) {
                // This comes before the next run, because a successful run publishes again and
                // would hide outputs damaged by the failure.
                EXPECT_EQ(c.published(canopy), reference) << "after failing step " << skip;
            }
            EXPECT_EQ(c.run(canopy), reference) << "the run after failing step " << skip;
        }
        // Uploads, zeroing, the parameters, the launch, the wait and the downloads.
        EXPECT_GE(steps, 6);
        EXPECT_EQ(platform::emulated_platform_state().live_allocations, allocations);
    }
}

// The parameters are read back from the simulator's device copy, so the tests see what the last
// launch was given. After a run split into several launches, only the last one's values are here.
vorn::scene::LaunchParams last_params(const Simulator& simulator) {
    vorn::scene::LaunchParams p;
    platform::copy_device_to_host(&p, simulator.params().get(), sizeof p, "test params");
    return p;
}

// The numbers passed to load_param are byte offsets into the launch parameters. Moving a field on
// the host without the device programs would show here as a wrong value.
TEST(CudaEnergyBalanceRuns, LaunchParametersStandWhereTheProgramsReadThem) {
    platform::reset_emulated_platform();
    Canopy c;
    using vorn::optix::load_param;
    {
        vorn::optix::EnergyBalanceRequest r;
        // The band type is set to something other than zero, so that the read at 1368 can tell it
        // from an unwritten field; the multiband run below leaves 0 there.
        r.band_type = 1;
        r.n_samples = 2;
        r.sky_lw_radiance = 7.5f;
        r.two_sided = false;
        const auto out = vorn::optix::run_energy_balance_single(c.simulator, *c.scene, r);
        const vorn::scene::LaunchParams p = last_params(c.simulator);
        EXPECT_EQ(load_param<std::int32_t>(p, 1368), 1);
        EXPECT_EQ(load_param<std::int32_t>(p, 1372), 2);
        EXPECT_EQ(load_param<float>(p, 1384), 7.5f);
        // The sun direction takes three floats from 1388 on, so z stands at 1396; the leaf run
        // below reads its x at 1388.
        EXPECT_EQ(load_param<float>(p, 1396), 1.0f);  // sun z by default
        EXPECT_EQ(load_param<std::uint64_t>(p, 1400), out.top);
        EXPECT_EQ(load_param<std::uint64_t>(p, 1408), 0u) << "one-sided: no bottom address";
        EXPECT_EQ(out.bottom, 0u);
        EXPECT_EQ(load_param<std::uint64_t>(p, 1416), 0u) << "no albedos";
    }
    {
        // 130 bands of a 130-band scene go in chunks of 64, 64 and 2; the last chunk's fields stay.
        Canopy wide(130);
        vorn::optix::EnergyBalanceMultibandRequest r;
        r.n_bands = 130;
        r.n_samples = 1;
        r.max_depth = 3;
        const auto out = vorn::optix::run_energy_balance_multiband(wide.simulator, *wide.scene, r);
        EXPECT_EQ(out.top.size(), 130u * 17u);
        EXPECT_EQ(out.execution.dispatch_seconds, 0.0);
        const vorn::scene::LaunchParams p = last_params(wide.simulator);
        EXPECT_EQ(load_param<std::int32_t>(p, 1368), 0);
        // The last chunk holds 130 - 128 = 2 bands, and its first band, 128, stands at 1612.
        EXPECT_EQ(load_param<std::int32_t>(p, 1476), 2);
        EXPECT_EQ(load_param<std::int32_t>(p, 1608), 3);
        EXPECT_EQ(load_param<std::int32_t>(p, 1612), 128);
        EXPECT_EQ(load_param<std::uint64_t>(p, 1496), 0u) << "no directional sky";
        EXPECT_EQ(load_param<std::uint64_t>(p, 1544), 0u) << "no partition asked for";
    }
    {
        vorn::TurbidLeafRrtRequest r = leaf_request();
        // The upper half of the seed is 1 and the lower half 3, and 1 xor 3 gives the 2 expected
        // below. A seed cut to its lower half would read 3 instead.
        r.seed = (std::uint64_t{1} << 32) | 3u;
        r.samples.instance_ids = nullptr;
        const auto out = vorn::run_turbid_leaf_rrt_impl(c.simulator, *c.scene, r);
        const vorn::scene::LaunchParams p = last_params(c.simulator);
        EXPECT_EQ(load_param<std::int32_t>(p, 1024), 2) << "the seed's halves by exclusive or";
        // The halves give 0xFFFFFFFF by exclusive or; clearing bit 31 keeps the result from being
        // negative as a signed 32-bit value.
        EXPECT_EQ(vorn::optix::fold_leaf_seed(0xFFFFFFFF00000000ull), 0x7FFFFFFF) << "bit 31 cleared";
        EXPECT_EQ(load_param<std::int32_t>(p, 948), 1);
        EXPECT_EQ(load_param<float>(p, 1388), 0.4f);
        const auto f = load_param<vorn::optix::LeafRunFields>(p, vorn::optix::kLeafFieldsOffset);
        EXPECT_EQ(f.n_samples, 3);
        EXPECT_EQ(f.rays_per_sample, 4);
        // leaf_request does not set the depth, so this 8 comes from the request's initial values.
        EXPECT_EQ(f.max_depth, 8);
        EXPECT_EQ(f.top, out.top);
        EXPECT_EQ(f.sunlit, out.sunlit_probability);
        EXPECT_EQ(f.sky_table, 0u);
        std::int32_t ids[3];
        // The ids are followed through the address in the parameters, which shows that a null
        // pointer on the host becomes a real array on the device and not a null address.
        platform::copy_device_to_host(ids, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(f.instance_ids)),
                                      sizeof ids, "test ids");
        EXPECT_EQ(std::vector<std::int32_t>(ids, ids + 3), std::vector<std::int32_t>(3, -1))
            << "without instance ids every sample's reads -1";
    }
}

// The seed moves every ray to streams of its own; one seed repeats exactly.
TEST(CudaEnergyBalanceRuns, TheLeafSeedChoosesTheRaysStreams) {
    platform::reset_emulated_platform();
    Canopy c;
    // The values are copied to the host within each call, so a later run that reuses the device
    // buffer cannot change an earlier result.
    const auto top_of = [&c](std::uint64_t seed) {
        vorn::TurbidLeafRrtRequest r = leaf_request();
        r.seed = seed;
        return download(vorn::run_turbid_leaf_rrt_impl(c.simulator, *c.scene, r).top, 3);
    };
    const std::vector<float> unseeded = top_of(0);
    const std::vector<float> seeded = top_of(5);
    EXPECT_NE(seeded, unseeded);
    // Repeating 5 and then 0 after other seeds shows that a run depends on its own seed and not on
    // the runs before it.
    EXPECT_EQ(top_of(5), seeded);
    EXPECT_EQ(top_of(0), unseeded);
}

std::vector<float> device_transform(const vorn::SceneManager& scene, int instance) {
    const vorn::scene::SceneLaunchBlock b = scene.build_scene_launch_block();
    // A transform is twelve 4-byte floats, 48 bytes, so instance 2 starts 96 bytes into the table.
    // The launch block is built anew on each call, so the address is the current one even if a
    // refit replaced the table.
    return download(b.instance_transforms + 48u * static_cast<unsigned>(instance), 12);
}

// A refit is first made to fail at the transform upload and must leave the revision, the device
// table and the normals alone. The same refit is then repeated and must change all three.
TEST(CudaEnergyBalanceRuns, ARefitMovesTheInstanceTablesAndPrimitiveNormalsOrLeavesThemAsTheyWere) {
    platform::reset_emulated_platform();
    Canopy c;
    vorn::SceneManager& s = *c.scene;
    const std::vector<float> before = device_transform(s, 2);
    const std::vector<float> normals = s.primitive_normals();
    const std::uint64_t revision = s.geometry_build_revision();
    // This only records the new transform: the device table still reads the old one until a refit
    // succeeds.
    s.update_instance_transform(2, kLifted);
    platform::inject_failure("instance transforms upload");
    EXPECT_THROW(s.refit_ias(), std::runtime_error);
    EXPECT_TRUE(s.is_built());
    EXPECT_EQ(s.geometry_build_revision(), revision);
    EXPECT_EQ(device_transform(s, 2), before);
    EXPECT_EQ(s.primitive_normals(), normals);
    // The transform is not set again, so the refit must still know of it after the failure. The
    // revision then rises by exactly one, which shows that the failed attempt was not counted.
    s.refit_ias();
    EXPECT_EQ(s.geometry_build_revision(), revision + 1);
    EXPECT_EQ(device_transform(s, 2), std::vector<float>(kLifted, kLifted + 12));
    // Instance 2's triangle is primitive 3: its normal turned with it, as a fresh table has it.
    const std::vector<vorn::scene::WorldPrimitive> table = s.build_world_primitive_table();
    const std::vector<float>& moved = s.primitive_normals();
    // The normals lie three floats to a primitive, so primitive 3 takes entries 9 to 11. Indexing
    // from normal.x relies on x, y and z standing next to each other.
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(moved[9 + k], (&table[3].normal.x)[k]);
    EXPECT_NE(moved, normals);
}

}  // namespace
