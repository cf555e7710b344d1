// The leaf transfer of the CUDA module over samples that lie on the device
// as a resident Turbid domain holds them: the device writes the same sample
// arrays the host path uploads, so the traced values equal the host path's
// on the same samples and seed; owner tables the device could not index
// safely are refused before any buffer grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/runs/leaf_rrt_run.h"
#include "backends/optix/scene/device_buffer.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/identities.h"
#include "core/turbid/domain.h"
#include "tests/native/test_support.h"

namespace platform = vorn::optix::platform;
using vorn::Simulator;
using vorn::test::message_of;

namespace {

// Three rows of four, with the translation in the last column (entries 3, 7 and 11).
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// A periodic ground, three tilted leaf instances and a leaf-medium box over
// two bands, in the per-primitive configuration (instances 0 ground, 1-3
// leaves, 4 the box).
struct Canopy {
    // Declaration order matters: the scene and the simulator are built on the context, and members
    // are destroyed in reverse, so the context goes last.
    std::unique_ptr<vorn::OptiXContext> context = std::make_unique<vorn::OptiXContext>(0, "");
    std::unique_ptr<vorn::SceneManager> scene = std::make_unique<vorn::SceneManager>(*context);
    Simulator simulator{*context, VORN_TEST_PROGRAM_DIR};

    Canopy() {
        constexpr std::int32_t bands = 2;
        vorn::SceneManager& s = *scene;
        s.set_num_bands(bands);
        // Entries 0 and 1 belong to the ground. Entries 2 to 7 hold the same numbers as
        // kReflectance, kBack and kTransmittance below, two bands each, so the leaf triangles and
        // the medium have equal optics.
        s.upload_spectral_params({0.4f, 0.3f, 0.1f, 0.2f, 0.08f, 0.1f, 0.05f, 0.1f});
        s.add_material(14, 0, 0, vorn::builtin_surface_id("surface.lambertian"), {});
        s.add_material(14, bands, 0, vorn::builtin_surface_id("surface.diffuse_transmitter"), {});
        s.add_material(14, bands, 0, vorn::builtin_surface_id("surface.diffuse_transmitter"), {});
        vorn::scene::SceneMesh ground;
        ground.vertices = {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}};
        ground.triangles = {{0, 1, 2}, {0, 2, 3}};
        ground.material = 0;
        s.add_instance_xform(s.add_mesh(ground), kIdentity);
        vorn::scene::SceneMesh leaf;
        leaf.vertices = {{-0.4f, -0.3f, 0}, {0.4f, -0.3f, 0}, {0, 0.5f, 0.2f}};
        leaf.triangles = {{0, 1, 2}};
        leaf.material = 1;
        const std::int32_t leaf_mesh = s.add_mesh(leaf);
        // The translations put the leaves at (1, 1, 0.6), (2.5, 1.5, 1.1) and (3, 3, 0.8). The
        // second also turns about z and the third about x (0.8 and 0.6 are a cosine and sine). The
        // transformed vertices stay between z = 0.6 and 1.3, inside the hull's 0.2 to 1.4.
        const float placed[3][12] = {{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0.6f},
                                     {0, 1, 0, 2.5f, -1, 0, 0, 1.5f, 0, 0, 1, 1.1f},
                                     {1, 0, 0, 3, 0, 0.8f, -0.6f, 3, 0, 0.6f, 0.8f, 0.8f}};
        for (const auto& t : placed) s.add_instance_xform(leaf_mesh, t);
        vorn::scene::SceneMesh hull;
        // The bits of a vertex index choose its corner: bit 0 is x, bit 1 is y, bit 2 is z. Vertex
        // 5 = 4 + 1 is therefore (4, 0, 1.4). The triangle list below depends on this order.
        hull.vertices = {{0, 0, 0.2f}, {4, 0, 0.2f}, {0, 4, 0.2f}, {4, 4, 0.2f},
                         {0, 0, 1.4f}, {4, 0, 1.4f}, {0, 4, 1.4f}, {4, 4, 1.4f}};
        hull.triangles = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                          {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
        hull.material = 2;
        // Added last so that the box becomes instance 4, the number the owner tables and the
        // expected messages use.
        s.add_instance_xform(s.add_mesh(hull), kIdentity);
        // Defines one medium, index 0. The last list attaches it to the hull and gives -1 to the
        // ground and the leaf.
        s.set_optical_turbid_media({0.8f}, {0}, {1}, {0.0f}, {-1, -1, 0});
        // The period of 4 equals the side of the ground and of the hull, so the repeated copies
        // meet without gap or overlap.
        s.set_repetitive(1000, 4.0f, 4.0f);
        // Set before build(), which is what makes the per-primitive tables.
        s.set_populate_primitive_soa(true);
        s.build();
    }
};

// Five samples of three owners (the middle one without samples), as a
// resident domain holds them.
std::vector<vorn::TurbidLeafAreaSample> resident_samples() {
    // Each row is a position followed by a normal of nearly unit length.
    const float at[5][6] = {{1, 1, 0.5f, 0, 0, 1},       {2, 3, 1.0f, 0.3f, 0, 0.95f}, {3.5f, 0.5f, 1.3f, 0, -0.98f, 0.2f},
                            {0.5f, 2, 0.9f, 0, 0.6f, 0.8f}, {3, 3, 0.4f, -0.6f, 0, 0.8f}};
    std::vector<vorn::TurbidLeafAreaSample> samples(5);
    for (std::size_t i = 0; i < 5; ++i) {
        // Ids run from 100 to 104, so an id never equals the sample's array index.
        samples[i].sample_id = 100 + i;
        for (int k = 0; k < 3; ++k) {
            samples[i].position[k] = at[i][k];
            samples[i].normal[k] = at[i][3 + k];
        }
        samples[i].weight = 0.25f;
    }
    return samples;
}
// Owner k holds samples offsets[k] up to but not including offsets[k + 1]: owner 0 has samples 0
// to 2, owner 1 none, owner 2 samples 3 and 4. The last entry equals the sample count.
const std::vector<std::uint64_t> kOwnerOffsets = {0, 3, 3, 5};

// Owner 0 in the medium as the box instance, seeing its own medium and
// owner 2's; owner 1 (no samples) seeing two; owner 2 in no medium and
// instance, seeing owner 0's.
vorn::TurbidOwnerActiveMedia owner_tables() {
    vorn::TurbidOwnerActiveMedia o;
    o.owner_medium_ids = {0, 0, -1};
    o.owner_instance_ids = {4, 1, -1};
    // Owner k's active entries run from offsets[k] up to offsets[k + 1] in the two lists below:
    // entries 0 and 1, then 2 and 3, then 4.
    o.owner_active_offsets = {0, 2, 4, 5};
    o.owner_active_medium_ids = {0, -1, 0, 0, 0};
    o.owner_active_instance_ids = {4, -1, 1, 4, 4};
    // Each sample gets a copy of its owner's active entries, so the total is 6 + 0 + 2 = 8. Owner
    // 1's two entries add nothing, because it has no samples.
    o.expanded_total = 3 * 2 + 0 * 2 + 2 * 1;
    return o;
}

// The same samples as host arrays, expanded by hand.
struct HostSamples {
    std::vector<float> positions, normals;
    // The owner values repeated per sample: three times owner 0's, twice owner 2's. Owner 1's ids
    // do not appear.
    std::vector<std::int32_t> medium_ids = {0, 0, 0, -1, -1}, instance_ids = {4, 4, 4, -1, -1};
    // Six offsets for five samples. Owner 0's samples advance by 2 and owner 2's by 1, ending at
    // the expanded total of 8.
    std::vector<std::int32_t> active_offsets = {0, 2, 4, 6, 7, 8};
    std::vector<std::int32_t> active_medium_ids = {0, -1, 0, -1, 0, -1, 0, 0};
    std::vector<std::int32_t> active_instance_ids = {4, -1, 4, -1, 4, -1, 4, 4};
    // Flattens the structured samples into the packed three-float arrays that the host path takes;
    // both paths start from resident_samples(), so their inputs cannot drift apart.
    HostSamples() {
        for (const vorn::TurbidLeafAreaSample& s : resident_samples()) {
            positions.insert(positions.end(), s.position, s.position + 3);
            normals.insert(normals.end(), s.normal, s.normal + 3);
        }
    }
};

// The request keeps pointers to these arrays, so they have file scope and outlive base_request().
const float kSun[2] = {1.0f, 0.6f}, kSky[2] = {0.2f, 0.1f};
const float kReflectance[2] = {0.1f, 0.2f}, kBack[2] = {0.08f, 0.1f}, kTransmittance[2] = {0.05f, 0.1f};

// The part shared by the host and the resident path. The caller still has to attach samples before
// running it.
vorn::TurbidLeafRrtRequest base_request() {
    vorn::TurbidLeafRrtRequest r = vorn::init_turbid_leaf_rrt_request();
    r.n_bands = 2;
    r.rays_per_sample = 16;
    // A fixed seed is what makes two runs comparable value by value.
    r.seed = 0x1234567800000abcULL;
    // The direction has almost unit length from x and z alone: 0.16 + 0.84 = 1.
    r.sun_dir_x = 0.4f;
    r.sun_dir_z = 0.9165f;
    r.sun_irradiance = kSun;
    r.sky_diffuse_radiance = kSky;
    r.medium_reflectance = kReflectance;
    r.medium_back_reflectance = kBack;
    r.medium_transmittance = kTransmittance;
    return r;
}

// The resident domain's two device buffers.
struct ResidentDomain {
    // Requests carry only the addresses of these buffers, so the domain has to stay alive until
    // the last run that uses it.
    vorn::optix::DeviceBuffer samples, offsets;
    ResidentDomain() {
        const std::vector<vorn::TurbidLeafAreaSample> s = resident_samples();
        samples = vorn::optix::DeviceBuffer::upload(s, "test samples", "test samples");
        offsets = vorn::optix::DeviceBuffer::upload(kOwnerOffsets, "test offsets", "test offsets");
    }
};

template <class T>
std::vector<T> download(const vorn::optix::DeviceBuffer& b, std::size_t count) {
    // Count is in elements, not bytes, and has to lie within the buffer.
    std::vector<T> host(count);
    platform::copy_device_to_host(host.data(), b.get(), count * sizeof(T), "test download");
    return host;
}

// Copies the published set to the host: one vector of samples * bands values per band buffer, then
// the sunlit values, one per sample. Because the result is a copy, it can be compared after later
// runs have replaced the device buffers.
std::vector<std::vector<float>> outputs(Simulator& simulator, std::size_t samples, std::size_t bands) {
    const Simulator::LeafOutputs& p = simulator.leaf_rrt_buffers().published;
    std::vector<std::vector<float>> v;
    for (const auto& b : p.bands) v.push_back(download<float>(b, samples * bands));
    v.push_back(download<float>(p.sunlit, samples));
    return v;
}

struct CudaResidentLeafSamples : ::testing::Test {
    // Resetting both before and after keeps an armed failure from reaching a neighbouring test.
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

// Runs the host path first and saves its outputs, then runs the resident path on the same
// simulator and compares first the unpacked input arrays and then the traced values.
TEST_F(CudaResidentLeafSamples, SamplesUnpackedOnTheDeviceTraceAsTheSameSamplesFromTheHost) {
    Canopy canopy;
    ResidentDomain domain;
    const vorn::TurbidOwnerActiveMedia owners = owner_tables();
    const HostSamples host;

    vorn::TurbidLeafRrtRequest h = base_request();
    h.samples.positions = host.positions.data();
    h.samples.normals = host.normals.data();
    h.samples.medium_ids = host.medium_ids.data();
    h.samples.instance_ids = host.instance_ids.data();
    h.samples.active_offsets = host.active_offsets.data();
    h.samples.active_medium_ids = host.active_medium_ids.data();
    h.samples.active_instance_ids = host.active_instance_ids.data();
    h.n_samples = 5;
    h.n_active = 8;
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, h);
    const auto from_host = outputs(canopy.simulator, 5, 2);
    bool any = false;
    for (const auto& v : from_host)
        for (float x : v) any = any || x != 0.0f;
    ASSERT_TRUE(any) << "a run without values would prove nothing";

    vorn::TurbidLeafRrtRequest r = base_request();
    vorn::attach_resident_leaf_samples(domain.samples.address(), domain.offsets.address(), 5, owners, r);
    // Attaching fills in the counts: 5 samples, 8 expanded entries, 3 owners, and 5 unexpanded
    // active entries, which is the last owner offset.
    EXPECT_EQ(r.n_samples, 5);
    EXPECT_EQ(r.n_active, 8);
    EXPECT_EQ(r.owner_count, 3);
    EXPECT_EQ(r.owner_active_count, 5);
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, r);

    // The arrays the device wrote are the host's, entry for entry.
    const Simulator::LeafRrtBuffers& k = canopy.simulator.leaf_rrt_buffers();
    // Five samples give 15 floats per vector array, 6 offsets and 8 active entries. These buffers
    // have to be read after the resident run, since the host run used the same ones.
    EXPECT_EQ(download<float>(k.positions, 15), host.positions);
    EXPECT_EQ(download<float>(k.normals, 15), host.normals);
    EXPECT_EQ(download<std::int32_t>(k.medium_ids, 5), host.medium_ids);
    EXPECT_EQ(download<std::int32_t>(k.instance_ids, 5), host.instance_ids);
    EXPECT_EQ(download<std::int32_t>(k.active_offsets, 6), host.active_offsets);
    EXPECT_EQ(download<std::int32_t>(k.active_medium_ids, 8), host.active_medium_ids);
    EXPECT_EQ(download<std::int32_t>(k.active_instance_ids, 8), host.active_instance_ids);

    // Same samples, same seed: the same rays, so the same values.
    const auto from_device = outputs(canopy.simulator, 5, 2);
    ASSERT_EQ(from_device.size(), from_host.size());
    for (std::size_t j = 0; j < from_host.size(); ++j) {
        ASSERT_EQ(from_device[j].size(), from_host[j].size());
        // The bound is absolute near zero and relative for large values: 1e-6 at 0, 4e-6 at 3.
        for (std::size_t i = 0; i < from_host[j].size(); ++i)
            EXPECT_NEAR(from_device[j][i], from_host[j][i], 1e-6f * (1.0f + std::fabs(from_host[j][i])))
                << "output " << j << " entry " << i;
    }
}

// Each case spoils one thing in an otherwise valid request and expects both the exact message and
// unchanged device memory.
TEST_F(CudaResidentLeafSamples, OwnerTablesTheDeviceCouldNotIndexAreRefusedBeforeAnyBufferGrows) {
    Canopy canopy;
    ResidentDomain domain;
    // Absent tables or a zero owner count get the first message; tables that are present but
    // inconsistent, a missing active list and a negative total get the second.
    const std::string required = "run_turbid_leaf_rrt: positions, normals, and medium_ids are required";
    const std::string mapping = "invalid resident OptiX Turbid radiation sample mapping";
    struct Case {
        const char* name;
        std::function<void(vorn::TurbidOwnerActiveMedia&, vorn::TurbidLeafRrtRequest&)> spoil;
        std::string message;
    };
    // The scene has medium 0 and instances 0 to 4, with -1 meaning none, so medium 1, instance 5
    // and instance -2 are the nearest wrong values. The offset cases turn {0, 2, 4, 5} into a list
    // starting at 1, one falling from 2 to 1, and one ending at 6 with only 5 entries.
    const std::vector<Case> cases = {
        {"no owner offsets", [](auto&, auto& r) { r.domain_owner_offsets = 0; }, required},
        {"no owner medium ids", [](auto&, auto& r) { r.owner_medium_ids = nullptr; }, required},
        {"no owner instance ids", [](auto&, auto& r) { r.owner_instance_ids = nullptr; }, required},
        {"no owner active offsets", [](auto&, auto& r) { r.owner_active_offsets = nullptr; }, required},
        {"no owners", [](auto&, auto& r) { r.owner_count = 0; }, required},
        {"active offsets not from 0", [](auto& o, auto&) { o.owner_active_offsets[0] = 1; }, mapping},
        {"active offsets decreasing", [](auto& o, auto&) { o.owner_active_offsets[2] = 1; }, mapping},
        {"active offsets past the lists", [](auto& o, auto&) { o.owner_active_offsets[3] = 6; }, mapping},
        {"active lists missing", [](auto&, auto& r) { r.owner_active_instance_ids = nullptr; }, mapping},
        {"negative expanded total", [](auto&, auto& r) { r.n_active = -1; }, mapping},
        {"owner medium outside the scene", [](auto& o, auto&) { o.owner_medium_ids[1] = 1; },
         "owner_medium_ids[1] = 1 names no optical turbid medium of the scene (1 media; -1 for none)"},
        {"owner instance outside the scene", [](auto& o, auto&) { o.owner_instance_ids[2] = -2; },
         "owner_instance_ids[2] = -2 names no instance of the scene (5 instances; -1 for none)"},
        {"active medium outside the scene", [](auto& o, auto&) { o.owner_active_medium_ids[4] = 7; },
         "owner_active_medium_ids[4] = 7 names no optical turbid medium of the scene (1 media; -1 for none)"},
        {"active instance outside the scene", [](auto& o, auto&) { o.owner_active_instance_ids[0] = 5; },
         "owner_active_instance_ids[0] = 5 names no instance of the scene (5 instances; -1 for none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::TurbidOwnerActiveMedia owners = owner_tables();
        vorn::TurbidLeafRrtRequest r = base_request();
        vorn::attach_resident_leaf_samples(domain.samples.address(), domain.offsets.address(), 5, owners, r);
        // Spoiling after attaching works because the request points into owners rather than
        // copying it. For the same reason owners must outlive the run, and a case may change
        // elements but must not resize a vector.
        c.spoil(owners, r);
        const auto before = platform::emulated_platform_state();
        EXPECT_EQ(message_of<std::exception>([&] { vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, r); }),
                  c.message);
        // Both numbers are needed: replacing a buffer with a larger one would leave the count
        // equal but change the bytes.
        EXPECT_EQ(platform::emulated_platform_state().live_allocations, before.live_allocations);
        EXPECT_EQ(platform::emulated_platform_state().live_bytes, before.live_bytes);
    }
}

// The counts are consistent as far as the host tables show, so the refusal has to come from the
// offsets that lie on the device.
TEST_F(CudaResidentLeafSamples, ResidentOffsetsThatDisagreeWithTheCountsWriteNothingAndKeepTheLastOutputs) {
    Canopy canopy;
    ResidentDomain domain;
    vorn::TurbidLeafRrtRequest good = base_request();
    const vorn::TurbidOwnerActiveMedia owners = owner_tables();
    vorn::attach_resident_leaf_samples(domain.samples.address(), domain.offsets.address(), 5, owners, good);
    // Twice: the second run makes the spare set of outputs.
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, good);
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, good);
    const auto reference = outputs(canopy.simulator, 5, 2);
    // Taken after both warm-up runs, so that buffers made once and kept do not count as growth.
    const std::uint64_t allocations = platform::emulated_platform_state().live_allocations;

    // A total the resident offsets do not give (the outputs would be too
    // short), and a sample count the offsets do not cover.
    vorn::TurbidLeafRrtRequest shorter = good;
    // The offsets expand to 8 entries, one more than this request allows for.
    shorter.n_active = 7;
    vorn::TurbidLeafRrtRequest fewer = good;
    // The resident offsets end at 5, so a count of 4 contradicts them.
    fewer.n_samples = 4;
    for (const vorn::TurbidLeafRrtRequest* r : {&shorter, &fewer}) {
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, *r); }),
                  "invalid resident OptiX Turbid radiation sample mapping");
        // Compared exactly: the refused run must leave the published outputs untouched, not merely
        // close.
        EXPECT_EQ(outputs(canopy.simulator, 5, 2), reference);
        EXPECT_EQ(platform::emulated_platform_state().live_allocations, allocations);
    }
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, good);
    EXPECT_EQ(outputs(canopy.simulator, 5, 2), reference) << "the next run repeats the first bit for bit";
}

// Fails the first device call of a run, then the second, and so on, until a run finishes before
// the armed failure is reached. After each failure the earlier outputs have to be intact.
TEST_F(CudaResidentLeafSamples, EveryFailedDeviceCallOfTheUnpackFreesItsTemporaries) {
    Canopy canopy;
    ResidentDomain domain;
    const vorn::TurbidOwnerActiveMedia owners = owner_tables();
    vorn::TurbidLeafRrtRequest r = base_request();
    vorn::attach_resident_leaf_samples(domain.samples.address(), domain.offsets.address(), 5, owners, r);
    // Twice: the second run makes the spare set of outputs.
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, r);
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, r);
    const auto reference = outputs(canopy.simulator, 5, 2);
    const std::uint64_t allocations = platform::emulated_platform_state().live_allocations;
    int failures = 0;
    for (int skip = 0;; ++skip) {
        // Skip is the number of device calls that pass before one fails.
        platform::inject_failure("", 0, skip);
        bool threw = false;
        try {
            vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, r);
        } catch (const std::exception&) {
            threw = true;
        }
        // Has to be read before the reset below, which disarms the failure. The reset must leave
        // device memory alone, since the outputs are still read afterwards.
        const bool fired = !platform::injected_failure_pending();
        platform::reset_emulated_platform();
        // The run had fewer calls than skip, so every call has had its turn and this last run
        // completed normally.
        if (!fired) break;
        ++failures;
        EXPECT_TRUE(threw) << "step " << skip << " failed silently";
        EXPECT_EQ(outputs(canopy.simulator, 5, 2), reference) << "after failing step " << skip;
    }
    // The offset read, six uploads, the launch and its wait besides the run's own steps.
    EXPECT_GE(failures, 9);
    vorn::run_turbid_leaf_rrt_impl(canopy.simulator, *canopy.scene, r);
    EXPECT_EQ(outputs(canopy.simulator, 5, 2), reference);
    // A failed run may drop its binding-table record until the next run
    // remakes it; anything a failed step kept would show here.
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, allocations);
}

// The total is held in 64 bits but the request's count is a signed 32-bit index, so 2147483648 is
// the first value that no longer fits.
TEST(CudaResidentLeafSamplesRequest, AnExpandedTotalBeyondTheDeviceIndexIsRefused) {
    vorn::TurbidOwnerActiveMedia owners = owner_tables();
    // Widened before adding 1, because the sum would overflow in 32 bits.
    owners.expanded_total = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    vorn::TurbidLeafRrtRequest r = vorn::init_turbid_leaf_rrt_request();
    // Addresses 8 and 16 belong to no buffer, so the refusal must come without reading the device.
    EXPECT_EQ(message_of<std::overflow_error>([&] { vorn::attach_resident_leaf_samples(8, 16, 5, owners, r); }),
              "OptiX radiation expanded active media exceeds device index");
    EXPECT_EQ(r.domain_samples, 0u) << "the request is left as it was";
}

}  // namespace
