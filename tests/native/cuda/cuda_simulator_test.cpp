// The Simulator: program files, shared programs made once, backward pipeline
// selection, the optical binding tables traced end to end through the
// shared hit and miss programs, and the run utilities that size launches
// and buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "backends/optix/device/optix_context.h"
#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/programs/optical_records.h"
#include "backends/optix/programs/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "core/capabilities/scene/launch_block.h"
#include "tests/native/cuda/simulator_programs.h"
#include "tests/support/trace_test_records.h"

namespace platform = vorn::optix::platform;
namespace fs = std::filesystem;
using vorn::BackwardVariant;
using vorn::Simulator;

namespace {

using vorn::test::ProgramDirectory;
using vorn::test::read_file;
using vorn::test::write_file;

// Each test reads absolute live-object counts, so emulator state is cleared on both sides of it.
// The context is a member initialiser: googletest constructs it with the fixture before SetUp and
// destroys it after TearDown. Both resets therefore run while the context exists.
struct CudaSimulator : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
    std::unique_ptr<vorn::OptiXContext> context = std::make_unique<vorn::OptiXContext>(0, "");
};

// The width is the row length, at most 1024, and in each case the item count is a whole number of
// rows. For 3000000 items the cap of 2097152 is 2048 full rows. For 100000 items the partial 98th
// row is dropped, leaving 672 items outside the batch. In the last case 2^29 / (8 * 2^20) = 64
// items fit, which is less than a full row, so the width falls to 64 as well.
TEST(CudaRunUtilities, LaunchBatchShapeBoundsItemsAndState) {
    const struct {
        std::int64_t total;
        std::int32_t bands;
        std::int64_t items;
        std::int32_t width;
    } cases[] = {
        {5, 1, 5, 5},
        {3000000, 1, 2097152, 1024},
        {100000, 64, 99328, 1024},       // 97 rows of 1024
        {10, 0, 10, 10},                 // no bands counts as one
        {0, 1, 1, 1},                    // at least one item
        {5000000, 1 << 20, 64, 64},      // 2^29 bytes of 8-byte state
    };
    for (const auto& c : cases) {
        const auto [items, width] = vorn::launch_batch_shape(c.total, c.bands);
        EXPECT_EQ(items, c.items) << c.total << " x " << c.bands;
        EXPECT_EQ(width, c.width) << c.total << " x " << c.bands;
    }
}

TEST(CudaRunUtilities, ReceiverKernelIsANormalisedGaussianOfThePulse) {
    // The arguments are the pulse width in nanoseconds and the range bin in metres. The speed of
    // light is halved because range is half of the round-trip path.
    const vorn::ReceiverKernel k = vorn::optix::make_receiver_kernel(4.0f, 0.15f);
    // sigma = FWHM c / 2 / (2 sqrt(2 ln 2)) in metres of range.
    EXPECT_NEAR(k.sigma, 4.0 * 0.29979247 * 0.5 / 2.3548200450309493, 1e-6);
    // A literal value guards against the same slip being made in both the formula above and the
    // kernel code.
    EXPECT_NEAR(k.sigma, 0.2546, 1e-4);
    EXPECT_EQ(k.half_width, 6);
    // Six taps on either side of the centre give 2 * 6 + 1 = 13, with the peak at index 6.
    ASSERT_EQ(k.taps.size(), 13u);
    // Cutting the Gaussian at six bins drops roughly 1e-4 of its area, far more than this
    // tolerance, so the taps have to be divided by their own sum.
    EXPECT_NEAR(std::accumulate(k.taps.begin(), k.taps.end(), 0.0), 1.0, 1e-6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(k.taps[i], k.taps[12 - i]);
        EXPECT_LT(k.taps[i], k.taps[i + 1]);
        // Gaussian: neighbouring taps differ by exp(-((x+r)^2 - x^2) / (2 sigma^2)).
        const double x = (i - 6) * 0.15;
        // Ratios do not depend on the normalisation, so this checks the shape alone. At i = 5, x
        // goes from -0.15 to 0 and the ratio is exp(0.0225 / 0.1297), about 1.19. At i = 0, from
        // -0.9 to -0.75, it is about 6.7.
        EXPECT_NEAR(k.taps[i + 1] / k.taps[i], std::exp(-((x + 0.15) * (x + 0.15) - x * x) / (2 * k.sigma * k.sigma)),
                    1e-4);
    }
}

TEST_F(CudaSimulator, GrowDeviceBufferGrowsByHalfAndNeverShrinks) {
    vorn::optix::DeviceBuffer b;
    std::size_t capacity = 0;
    // A request for zero bytes on an empty buffer allocates nothing, so the handle stays false.
    vorn::grow_device_buffer(b, capacity, 0, "grow");
    EXPECT_FALSE(b);
    vorn::grow_device_buffer(b, capacity, 100, "grow");
    EXPECT_EQ(capacity, 100u);
    EXPECT_EQ(b.bytes(), 100u);
    vorn::grow_device_buffer(b, capacity, 80, "grow");
    EXPECT_EQ(capacity, 100u);
    // The new capacity is the larger of the request and one and a half times the old one: 110
    // gives max(110, 150) = 150, while 400 below exceeds 225 and is taken as it is.
    vorn::grow_device_buffer(b, capacity, 110, "grow");
    EXPECT_EQ(capacity, 150u);
    vorn::grow_device_buffer(b, capacity, 400, "grow");
    EXPECT_EQ(capacity, 400u);
    // The new buffer is made before the old one goes: a failure keeps the old.
    platform::inject_failure("grow");
    // The label passed to the call is also the name the injected failure matches. Capacity must
    // change only together with the buffer, or a later call would believe in space that was never
    // allocated.
    EXPECT_THROW(vorn::grow_device_buffer(b, capacity, 1000, "grow"), std::runtime_error);
    EXPECT_EQ(capacity, 400u);
    EXPECT_EQ(b.bytes(), 400u);
}

TEST_F(CudaSimulator, ProgramFilesAreFoundWithOrWithoutATrailingSeparator) {
    ProgramDirectory programs;
    const std::string hit = read_file(programs.dir / "optical_hit.ptx");
    // Without this guard an unreadable source could compare equal to an empty result and the loop
    // would prove nothing.
    ASSERT_FALSE(hit.empty());
    // The three spellings have no separator, one separator and a doubled one, since path() already
    // ends in a separator.
    for (const std::string& directory : {programs.dir.string(), programs.path(), programs.path() + "/"}) {
        SCOPED_TRACE(directory);
        Simulator simulator(*context, directory);
        EXPECT_EQ(simulator.load_program_source("optical_hit"), hit);
        simulator.init();
        EXPECT_TRUE(simulator.initialised());
    }
    // A file missing from a directory without the separator is named inside it.
    fs::remove(programs.dir / "optical_hit.ptx");
    Simulator missing(*context, programs.dir.string());
    try {
        missing.init();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open PTX file: " + programs.path() + "optical_hit.ptx");
    }
    EXPECT_FALSE(missing.initialised());
}

TEST_F(CudaSimulator, ProgramFilesPreferOptixIr) {
    ProgramDirectory programs;
    // An existing .optixir file is the input, even an empty one.
    write_file(programs.dir / "optical_hit.optixir", "");
    Simulator simulator(*context, programs.path());
    EXPECT_EQ(simulator.load_program_source("optical_hit"), "");
    // The module log goes to stderr, so it is captured for the prefix check below. The inner
    // handler checks the message and rethrows, which lets EXPECT_THROW still see the exception.
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                simulator.init();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Module create failed: optical_hit");
                throw;
            }
        },
        std::runtime_error);
    // Calling rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[Module optical_hit] ", 0), 0u);
    fs::remove(programs.dir / "optical_hit.optixir");
    // The same simulator recovers once the file is gone: the failed init left nothing behind that
    // blocks a retry, and the source is looked up again.
    simulator.init();
    EXPECT_TRUE(simulator.initialised());
}

TEST_F(CudaSimulator, InitMakesTheSharedProgramsOnceAndRetriesWhatFailed) {
    ProgramDirectory programs(/*with_miss=*/false);
    {
        Simulator simulator(*context, programs.path());
        EXPECT_THROW(simulator.init(), std::runtime_error);
        EXPECT_FALSE(simulator.initialised());
        EXPECT_EQ(platform::emulated_platform_state().live_modules, 1u) << "the hit module stays for the next try";
        write_file(programs.dir / "optical_miss.ptx", read_file(fs::path(VORN_TEST_PROGRAM_DIR) / "optical_miss.ptx"));
        simulator.init();
        EXPECT_TRUE(simulator.initialised());
        // The second attempt adds only the miss module to the hit module kept from the first,
        // giving two. A hit module loaded again without releasing the first would show up here as
        // three.
        const platform::EmulatedPlatformState once = platform::emulated_platform_state();
        EXPECT_EQ(once.live_modules, 2u);
        EXPECT_EQ(once.live_program_groups, 4u);
        simulator.init();
        EXPECT_EQ(platform::emulated_platform_state().live_program_groups, 4u);
        EXPECT_EQ(platform::emulated_platform_state().live_modules, 2u);
    }
    // The simulator left its scope while the context is still alive, so these zeros show that the
    // simulator itself releases what it made.
    const platform::EmulatedPlatformState gone = platform::emulated_platform_state();
    EXPECT_EQ(gone.live_modules, 0u);
    EXPECT_EQ(gone.live_program_groups, 0u);
    EXPECT_EQ(gone.live_pipelines, 0u);
}

TEST_F(CudaSimulator, BackwardBuildersSelectTheirVariantAndKeepIt) {
    ProgramDirectory programs;
    Simulator simulator(*context, programs.path());
    using V = BackwardVariant;
    // Each row switches off the flag that won in the row before, which pins the priority:
    // fluorescence state, thermal, thermal sampled, reflected sampled, reflected reconstructed,
    // then passive sampled. This differs from the argument order.
    const struct {
        bool reflected_sampled, reflected_reconstructed, thermal_sampled, fluorescence_state, thermal;
        V expected;
    } state_cases[] = {
        {true, true, true, true, true, V::fluorescence_state}, {true, true, true, false, true, V::thermal},
        {true, true, true, false, false, V::thermal_sampled},  {true, true, false, false, false, V::reflected_sampled},
        {false, true, false, false, false, V::reflected_reconstructed},
        {false, false, false, false, false, V::passive_sampled},
    };
    for (const auto& c : state_cases)
        EXPECT_EQ(simulator.ensure_backward_state_pipeline(c.reflected_sampled, c.reflected_reconstructed,
                                                           c.thermal_sampled, c.fluorescence_state, c.thermal),
                  c.expected);
    // Diffuse wins even when the other two flags are set, and turbid_diffuse wins over turbid. Two
    // rows select diffuse, so five calls add four variants.
    const struct {
        bool turbid, diffuse, turbid_diffuse;
        V expected;
    } dynamic_cases[] = {
        {true, true, true, V::diffuse}, {true, false, true, V::turbid_diffuse}, {true, false, false, V::turbid},
        {false, false, false, V::plain}, {false, true, false, V::diffuse},
    };
    for (const auto& c : dynamic_cases)
        EXPECT_EQ(simulator.ensure_backward_pipeline(c.turbid, c.diffuse, c.turbid_diffuse), c.expected);
    EXPECT_TRUE(simulator.initialised()) << "a builder makes the shared programs it needs";
    // Ten variants: one module, raygen group and pipeline each, made once.
    const platform::EmulatedPlatformState s = platform::emulated_platform_state();
    EXPECT_EQ(s.live_pipelines, 10u);
    // Two shared modules plus ten raygen modules make 12, and four shared groups plus ten raygen
    // groups make 14.
    EXPECT_EQ(s.live_modules, 12u);
    EXPECT_EQ(s.live_program_groups, 14u);
    simulator.ensure_backward_pipeline(false, false, false);
    EXPECT_EQ(platform::emulated_platform_state().live_pipelines, 10u);

    // A failed stack sizing leaves no pipeline; the next call makes it.
    Simulator other(*context, programs.path());
    // The injected failure is used up by the first matching call, which is why the retry below
    // succeeds without a reset.
    platform::inject_failure("optixPipelineSetStackSize");
    try {
        other.ensure_backward_pipeline(false, false, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "OptiX: stack_backward_dynamic (7999)");
    }
    EXPECT_EQ(other.backward_pipeline(V::plain), nullptr);
    other.ensure_backward_pipeline(false, false, false);
    EXPECT_NE(other.backward_pipeline(V::plain), nullptr);
}

// Two instances of a quad over a quad of a medium-bounding material; the
// stand-in raygen traces down through the optical binding tables.
TEST_F(CudaSimulator, OpticalTablesTraceThroughTheSharedPrograms) {
    ProgramDirectory programs;
    vorn::SceneManager scene(*context);
    vorn::test::add_quad_pair(scene, {0, 1}, {{0, 0, 0}, {0, 0, 2}});  // ground, roof
    // Material 1 bounds medium 0.
    scene.set_optical_turbid_media({1.0f}, {0}, {1}, {0.05f}, {-1, 0});
    // The order matters: the scene is built before its meshes are read for the tables, and the
    // variant's pipeline is made before build_optical_sbt so that its raygen record exists.
    scene.build();

    Simulator simulator(*context, programs.path());
    const BackwardVariant v = simulator.ensure_backward_pipeline(false, false, false);
    simulator.build_optical_sbt(scene);
    const platform::OptixShaderBindingTable& sbt = simulator.optical_sbt(v);
    EXPECT_EQ(sbt.miss_record_count, 2u);
    EXPECT_EQ(sbt.miss_record_stride_in_bytes, 48u);
    // Two meshes with two records each make four. Each record starts with the 32-byte OptiX
    // header, so the strides of 48 and 80 leave 16 and 48 bytes for data.
    EXPECT_EQ(sbt.hitgroup_record_count, 4u);
    EXPECT_EQ(sbt.hitgroup_record_stride_in_bytes, 80u);
    EXPECT_EQ(simulator.optical_sbt(BackwardVariant::thermal).raygen_record, 0u) << "no raygen for a variant not made";
    // Hit record 2m + k carries mesh m's buffers.
    for (unsigned r = 0; r < 4; ++r) {
        vorn::optix::HitGroupData data;
        // Skipping 32 bytes steps over the record header to the data. Records 0 and 1 belong to
        // mesh 0, and records 2 and 3 to mesh 1, hence r / 2 below.
        platform::copy_device_to_host(&data, reinterpret_cast<const char*>(sbt.hitgroup_record_base) + 80 * r + 32,
                                      sizeof data, "test read");
        EXPECT_EQ(data.vertices, scene.gpu_meshes()[r / 2].vertices.address());
        EXPECT_EQ(data.material, static_cast<std::int32_t>(r / 2));
    }

    // Rays from above the roof (z = 5), from between roof and ground (z = 1),
    // from just above the roof (starting on the medium boundary), and beside everything.
    const std::vector<float> origins = {0.1f, 0.2f, 5.0f, 0.1f, 0.2f, 1.0f, 0.1f, 0.2f, 2.0001f, 3.0f, 3.0f, 5.0f};
    std::vector<vorn::test::BackwardTestOutput> out;
    ASSERT_EQ(vorn::test::launch_stand_in(*context, simulator, scene, simulator.backward_pipeline(v), sbt, origins, out),
              platform::kOptixSuccess)
        << platform::emulated_last_launch_failure();
    // The output holds the hit record as raw storage, so it is copied into a typed object instead
    // of being read through a cast pointer.
    const auto hit = [&](unsigned i) {
        vorn::optix::OpticalHitRecord r;
        std::memcpy(&r, out[i].hit, sizeof r);
        return r;
    };
    EXPECT_EQ(hit(0).hit, 1);
    // From z = 5 down to the roof at z = 2 is 3. The roof is the medium boundary too, yet it is
    // reported here because this ray starts well away from it.
    EXPECT_FLOAT_EQ(hit(0).t, 3.0f);
    EXPECT_EQ(hit(0).material, 1);
    EXPECT_EQ(hit(0).instance, 1);
    EXPECT_FLOAT_EQ(hit(0).position[2], 2.0f);
    EXPECT_FLOAT_EQ(hit(0).geometric_normal[2], 1.0f);
    EXPECT_EQ(hit(0).back_face, 0);
    EXPECT_EQ(out[0].occluded, vorn::optix::kShadowOccluded);
    EXPECT_EQ(hit(1).material, 0);
    EXPECT_FLOAT_EQ(hit(1).t, 1.0f);
    // Starting on the medium boundary, the radiance ray passes it; the shadow ray is not filtered.
    EXPECT_EQ(hit(2).material, 0);
    // Had the boundary not been passed, this ray would have stopped on the roof at about t =
    // 0.0001 instead of reaching the ground at z = 0.
    EXPECT_NEAR(hit(2).t, 2.0001f, 1e-6f);
    EXPECT_EQ(hit(3).hit, 0);
    EXPECT_EQ(hit(3).material, -1);
    EXPECT_EQ(out[3].occluded, vorn::optix::kShadowClear);
}

TEST_F(CudaSimulator, RunBuffersAreRemadeOnlyWhenTheirShapeChanges) {
    ProgramDirectory programs;
    Simulator simulator(*context, programs.path());
    simulator.ensure_path_buffers(100, 3);
    // Sizes are exact: 112 bytes of hit record and 16 of generator state per path, and one 4-byte
    // float per path and band for throughput.
    EXPECT_EQ(simulator.hits().bytes(), 100u * 112);
    EXPECT_EQ(simulator.rngs().bytes(), 100u * 16);
    EXPECT_EQ(simulator.throughput().bytes(), 100u * 3 * 4);
    EXPECT_EQ(simulator.params().bytes(), sizeof(vorn::scene::LaunchParams));
    const std::uint64_t params = simulator.params().address();
    const std::size_t allocations = platform::emulated_platform_state().live_allocations;
    simulator.ensure_path_buffers(100, 3);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, allocations);
    // Unlike grow_device_buffer, a smaller shape also remakes the buffers, so their sizes always
    // match the current shape.
    simulator.ensure_path_buffers(50, 3);
    EXPECT_EQ(simulator.hits().bytes(), 50u * 112);
    EXPECT_EQ(simulator.params().address(), params) << "params is made once";
    // A failed remake keeps the buffers of the last shape.
    platform::inject_failure("rad");
    // One buffer of the set fails, and the hits must not be left at the size for 70 paths: the
    // whole new set has to exist before any old buffer is replaced.
    EXPECT_THROW(simulator.ensure_path_buffers(70, 2), std::runtime_error);
    EXPECT_EQ(simulator.hits().bytes(), 50u * 112);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, allocations);

    simulator.ensure_dynamic_spectrum_buffers(10, 4, true);
    // Throughput takes 10 * 4 * 4 = 160 bytes, and radiance takes 8 bytes per path and band, so
    // twice that.
    EXPECT_EQ(simulator.dynamic_throughput().bytes(), 160u);
    EXPECT_EQ(simulator.dynamic_radiance().bytes(), 320u);
    // Clearing the flag releases the radiance buffer but leaves the throughput buffer at its size,
    // as the shape is unchanged.
    simulator.ensure_dynamic_spectrum_buffers(10, 4, false);
    EXPECT_FALSE(simulator.dynamic_radiance());
    EXPECT_EQ(simulator.dynamic_throughput().bytes(), 160u);
    simulator.ensure_dynamic_spectrum_buffers(5, 4, true);
    EXPECT_EQ(simulator.dynamic_throughput().bytes(), 80u);
    EXPECT_EQ(simulator.dynamic_radiance().bytes(), 160u);
}

}  // namespace
