// Closest-hit queries split across dispatches and work-group rows when the
// device limits demand it, the pure rules behind the trace buffers, the
// serialised queue, and the shader and artifact files the loaders accept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backends/vulkan/artifact_digests.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/scene_manager.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

using namespace vorn::vulkan;
using vorn::test::message_of;

TEST(VulkanTraceBuffers, CapacityRule) {
    struct Case {
        std::uint64_t current, n, limit, expected;
    };
    // Capacity doubles from 64 until it holds n and is then cut to the limit. 600 rays would lead
    // to 1024, which a limit of 600 reduces to 600, while 500 rays reach 512 and stay below it. A
    // current capacity that is large enough is kept, as with 128 for 100 rays.
    const Case cases[] = {
        {0, 10, 1u << 20, 64},    {64, 65, 1u << 20, 128},  {128, 100, 1u << 20, 128},
        {0, 1000, 1u << 20, 1024}, {0, 600, 600, 600}, {0, 500, 600, 512},  // never beyond one binding
    };
    for (const Case& c : cases)
        EXPECT_EQ(trace_capacity(c.current, c.n, c.limit), c.expected) << c.current << " for " << c.n;
    // A ray takes 32 bytes, so a binding of 134,217,728 bytes holds 4,194,304 rays.
    EXPECT_EQ(max_trace_rays_per_dispatch(128u << 20), (128u << 20) / 32);
}

TEST(VulkanInstances, TwentyFourBitInstanceIndex) {
    // Indices run from 0 to 16,777,215 in 24 bits, so a count of exactly 2^24 is the last one that
    // fits.
    EXPECT_NO_THROW(check_tlas_instance_count(16777216));
    EXPECT_THROW(check_tlas_instance_count(16777217), std::overflow_error);
}

TEST(VulkanInstances, NormalMatrixOfLinearPart) {
    // Three rows of four, with the translation at positions 3, 7 and 11. The result has zeros
    // there, because normals do not move with the instance.
    const float rotation[12] = {0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7};  // 90 degrees about z
    const auto r = invert_instance_transform(rotation);
    const float expected_rotation[12] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};  // a rotation is its own inverse transpose
    for (int k = 0; k < 12; ++k) EXPECT_FLOAT_EQ(r[k], expected_rotation[k]) << k;
    const float scale[12] = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0.5f, 0};
    // A diagonal matrix inverts entry by entry: 2, 4 and 0.5 become 0.5, 0.25 and 2.
    const auto s = invert_instance_transform(scale);
    EXPECT_FLOAT_EQ(s[0], 0.5f);
    EXPECT_FLOAT_EQ(s[5], 0.25f);
    EXPECT_FLOAT_EQ(s[10], 2.0f);
    const float flat[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const float tiny[12] = {1e-3f, 0, 0, 0, 0, 1e-3f, 0, 0, 0, 0, 1e-3f, 0};  // det 1e-9
    // The flat matrix has determinant 0. The tiny one could be inverted, but the check goes by the
    // size of the determinant, so a uniform scale of 0.001 is refused with the same message.
    for (const auto* m : {&flat, &tiny}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { invert_instance_transform(*m); }),
                  "Vulkan: instance transform has a singular linear component");
    }
}

// The machine's device and the built trace shader.
class VulkanTrace : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before the device is opened, so a shader that was not built counts as a failure
        // and is not mistaken for an absent device.
        ASSERT_TRUE(std::filesystem::exists(shader)) << shader;
        try {
            ctx = std::make_unique<VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
    }
    const std::string shader = vorn::test::built_shader("trace_closest.spv");
    std::unique_ptr<VulkanContext> ctx;
};

TEST_F(VulkanTrace, SplitsAcrossDispatchesAndRows) {
    // Pretend a tiny device: 100 rays per binding, one work group per row.
    ctx->limits.max_storage_buffer_range = 100 * 32;
    ctx->limits.max_compute_work_group_count[0] = 1;
    VulkanSceneManager scene(*ctx, shader);
    vorn::scene::SceneMesh quad;
    quad.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad.triangles = {{0, 1, 2}, {0, 2, 3}};
    scene.add_mesh(quad);
    const int columns = 7;
    // Unit quads at x = 0, 2, 4 and so on leave gaps one unit wide, so a ray down the middle of
    // one quad cannot meet its neighbour.
    for (int k = 0; k < columns; ++k) scene.add_instance(0, static_cast<float>(2 * k), 0, 0, 1);
    scene.build();

    const int n = 1000;
    std::vector<TraceRay> rays(n);
    for (int i = 0; i < n; ++i) {
        const int column = i % columns;
        const float y = 0.05f + 0.9f * static_cast<float>(i) / n;
        // Column and height differ from ray to ray, so a result written to the wrong place is
        // noticed. Ray 250 lies in the third dispatch, starts over column 250 % 7 = 5 at x = 10.5,
        // and must report t = 1.25.
        rays[i] = TraceRay{{2.0f * column + 0.5f, y, 1.0f + i * 0.001f}, 1e-4f, {0, 0, -1}, 1e30f, 255};
    }
    const auto hits = scene.trace_closest(rays);
    ASSERT_EQ(hits.size(), static_cast<std::size_t>(n));
    // Doubling alone would go beyond 100 here; the capacity stops at what one binding can hold.
    EXPECT_EQ(scene.trace_capacity_rays(), 100u);
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(hits[i].hit) << i;
        EXPECT_EQ(hits[i].instance_id, i % columns) << i;
        EXPECT_FLOAT_EQ(hits[i].t, 1.0f + i * 0.001f) << i;
    }
    // A device that cannot hold even one row of work groups is refused clearly.
    ctx->limits.max_compute_work_group_count[1] = 1;
    EXPECT_THROW(scene.trace_closest(rays), std::length_error);
}

TEST_F(VulkanTrace, WaitIdleWaitsForASubmissionInProgress) {
    // A submission holds the queue from recording to completion; a wait for
    // idle on another thread (a scene being dropped) must not use the queue
    // meanwhile.
    std::atomic<bool> recording{false}, release{false}, idle{false};
    std::thread submitter([&] {
        ctx->submit_immediate([&](VkCommandBuffer) {
            recording = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Started only after recording is set, so the submission is certain to hold the queue by then.
    std::thread waiter([&] {
        ctx->wait_idle();
        idle = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A non-fatal check on purpose: leaving the test here would destroy threads that are still
    // joinable, which terminates the program. A waiter that starts late also leaves idle false, so
    // slow scheduling cannot make this fail.
    EXPECT_FALSE(idle.load()) << "the wait used the queue while a submission held it";
    // Must come before the joins; the submitter loops until it is set, and the waiter depends on
    // the submitter.
    release = true;
    submitter.join();
    waiter.join();
    EXPECT_TRUE(idle.load());
}

TEST(VulkanShaderFiles, LoaderRefusesAnythingButAValidModule) {
    const std::string shader = vorn::test::built_shader("trace_closest.spv");
    ASSERT_TRUE(std::filesystem::exists(shader)) << shader;
    const std::vector<std::uint32_t> good = load_spirv_file(shader);
    // A SPIR-V header is five words long, so a usable module has to be longer.
    ASSERT_GT(good.size(), 5u);
    EXPECT_EQ(good[0], 0x07230203u);  // file order, host byte order
    EXPECT_EQ(spirv_validation_error(good), "");

    // The process id keeps test runs at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("vorn_spv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::vector<std::uint32_t>& words) {
        const std::string path = (dir / name).string();
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before its path is returned to the loader.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
        return path;
    };
    std::vector<std::uint32_t> swapped = good;
    swapped[0] = 0x03022307u;  // the magic word byte-swapped
    // The first half keeps the header intact, so the damage lies in the instructions after it.
    std::vector<std::uint32_t> truncated(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    std::vector<std::uint32_t> bad_bound = good;
    bad_bound[3] = 2;  // an id bound below the ids in use
    const std::string prefix = "Invalid SPIR-V shader: ";
    // The last file holds only the magic and version words, 8 bytes, less than a full header.
    for (const std::string& path : {write("swapped.spv", swapped), write("truncated.spv", truncated),
                                    write("bound.spv", bad_bound), write("eight.spv", {0x07230203u, 0x00010500u})}) {
        const std::string message = message_of<std::runtime_error>([&] { load_spirv_file(path); });
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the reason after the path is left open.
        EXPECT_EQ(message.rfind(prefix + path + ": ", 0), 0u) << message;
    }
    // For a directory the message ends with the path and gives no reason, and a missing file has a
    // different message altogether.
    EXPECT_EQ(message_of<std::runtime_error>([&] { load_spirv_file(dir.string()); }), prefix + dir.string());
    EXPECT_EQ(message_of<std::runtime_error>([&] { load_spirv_file((dir / "none.spv").string()); }),
              "Vulkan shader not found: " + (dir / "none.spv").string());
    EXPECT_EQ(shader_path_beside("/a/b/trace.spv", "flux.spv"), "/a/b/flux.spv");
    EXPECT_EQ(shader_path_beside("trace.spv", "flux.spv"), "flux.spv");  // no directory: the working one
    std::filesystem::remove_all(dir);
}

// The steps share one path and depend on their order: missing, empty, filled, then rewritten.
TEST(VulkanArtifactDigests, ReadOnceByPathText) {
    const auto dir = std::filesystem::temp_directory_path() / ("vorn_digest_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "program.spv").string();
    const std::string tail = ". No fallback was performed.";
    auto error_of = [](const std::string& p) {
        return message_of<std::runtime_error>([&] { artifact_digest_cache(p); });
    };
    EXPECT_EQ(error_of(path), "native Field program artifact is missing: " + path + tail);
    // Opening for output and closing at once creates a file of zero bytes.
    std::ofstream(path, std::ios::binary).close();
    EXPECT_EQ(error_of(path), "native Field program artifact is empty: " + path + tail);
    std::ofstream(path, std::ios::binary) << "abc";
    // The published SHA-256 test value for the three bytes abc.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(artifact_digest_cache(path), abc) << "failures are not cached";
    std::ofstream(path, std::ios::binary) << "something else";
    EXPECT_EQ(artifact_digest_cache(path), abc) << "the first digest stays for the process";
    // The same file under another spelling. The cache goes by the text of the path, so this is a
    // new entry and gets the digest of the present contents, while the first spelling keeps the
    // old one. The uncached read shows what is on disk now.
    const std::string other_text = (dir / "." / "program.spv").string();
    EXPECT_NE(read_field_program_artifact(other_text), abc);
    EXPECT_EQ(artifact_digest_cache(other_text), read_field_program_artifact(path));
    // Anything but a regular file is refused before its "size" is allocated.
    for (const std::string& odd : {dir.string(), std::string("/dev/null")}) {
        EXPECT_EQ(error_of(odd), "native Field program artifact cannot be read: " + odd + tail);
        EXPECT_EQ(message_of<std::runtime_error>([&] { read_field_program_artifact(odd); }),
                  "native Field program artifact cannot be read: " + odd + tail);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(VulkanTrace, BuffersGrowByDoublingFrom64Rays) {
    VulkanSceneManager scene(*ctx, shader);
    vorn::scene::SceneMesh tri;
    tri.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    tri.triangles = {{0, 1, 2}};
    scene.add_mesh(tri);
    // No instance is added before the build, and the queries below still expect to hit the mesh.
    scene.build();
    auto query = [&](std::size_t n) {
        // All rays are alike and point down at (0.2, 0.2), inside the triangle, so checking the
        // last hit shows that the query reached its end.
        std::vector<TraceRay> rays(n, TraceRay{{0.2f, 0.2f, 1.0f}, 1e-4f, {0, 0, -1}, 1e30f, 255});
        return scene.trace_closest(rays);
    };
    EXPECT_TRUE(query(0).empty());
    EXPECT_EQ(scene.trace_capacity_rays(), 0u) << "an empty query touches no device state";
    // The steps run in order on one scene. 65 rays double 64 to 128, the second query of 10 keeps
    // that size, and 300 needs two doublings, through 256 to 512.
    const struct {
        std::size_t rays;
        std::uint64_t capacity;
    } steps[] = {{10, 64}, {65, 128}, {100, 128}, {10, 128}, {300, 512}};
    for (const auto& step : steps) {
        const auto hits = query(step.rays);
        EXPECT_EQ(scene.trace_capacity_rays(), step.capacity) << step.rays;
        ASSERT_EQ(hits.size(), step.rays);
        EXPECT_TRUE(hits.back().hit);
    }
}
