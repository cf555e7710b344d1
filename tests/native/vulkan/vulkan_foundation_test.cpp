// Device evaluation, ranking, buffer growth, dispatch limits and the cache
// file, on synthetic records; then the immediate submission and buffers on
// the machine's Vulkan device (lavapipe in the test environment).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/device_selection.h"
#include "backends/vulkan/pipeline_cache.h"
#include "backends/vulkan/vk_result.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/test_device.h"

namespace fs = std::filesystem;
using namespace vorn::vulkan;

namespace {

using vorn::test::message_of;

// A family given count 0 still advertises its flags but offers no queue, the case the evaluation
// and the family choice must both pass over.
VkQueueFamilyProperties family(VkQueueFlags flags, std::uint32_t count = 1) {
    VkQueueFamilyProperties f{};
    f.queueFlags = flags;
    f.queueCount = count;
    return f;
}

// The baseline the evaluation cases spoil: it meets every requirement as it stands, so a refusal
// comes from the change a case makes. Of its two heaps only the 8 GiB one is device-local; the 16
// GiB one is there to show that it is left out of the sum.
DeviceFacts capable_gpu() {
    DeviceFacts f;
    f.name = "gpu";
    f.vendor_id = 0x10de;
    f.device_id = 0x2000;
    f.device_type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    f.api_version = VK_API_VERSION_1_3;
    f.memory_heaps = {{8ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT}, {16ull << 30, 0}};
    f.queue_families = {family(VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)};
    f.extensions = {"VK_KHR_acceleration_structure", "VK_KHR_ray_query", "VK_KHR_deferred_host_operations"};
    f.buffer_device_address = f.acceleration_structure = f.ray_query = true;
    return f;
}

// Names of files directly in dir that contain ".tmp."; subdirectories are not searched. An empty
// result after a cache write means that no temporary was left, whether the write succeeded or
// failed.
std::vector<std::string> tmp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp.") != std::string::npos) out.push_back(name);
    }
    return out;
}

// The process id keeps test processes running at the same time out of each other's directories.
// Ids are reused, so whatever an earlier run left under the same name is removed first. The caller
// deletes the directory when done.
fs::path fresh_dir(const std::string& tag) {
    fs::path dir = fs::temp_directory_path() / ("vorn_vk_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

TEST(VulkanDeviceEvaluation, FlagsReasonsAndMemory) {
    const DeviceCandidate ok = evaluate_device_facts(capable_gpu(), 3);
    EXPECT_TRUE(ok.compatible);
    EXPECT_EQ(ok.unavailable_reason, "");
    EXPECT_EQ(ok.physical_index, 3u);
    EXPECT_EQ(ok.device_local_bytes, 8ull << 30);  // only device-local heaps count

    // The three flags are expected separately from the reason: a refused device still reports
    // which of its capabilities are present.
    struct Case {
        const char* what;
        std::function<void(DeviceFacts&)> change;
        const char* reason;
        bool as, rq, compute;
    };
    // Only one reason is reported, and the flags do not depend on it. In the first case the
    // version hides the missing ray query in the text, yet the ray query flag is still false. In
    // the last case all three flags are true and the device is refused all the same, so
    // compatibility cannot be worked out from the flags alone.
    const std::vector<Case> cases = {
        {"api 1.1 without ray query reports only the version",
         [](DeviceFacts& f) { f.api_version = VK_API_VERSION_1_1; f.ray_query = false; }, "requires Vulkan 1.2",
         true, false, true},
        {"queue family without queues", [](DeviceFacts& f) { f.queue_families = {family(VK_QUEUE_COMPUTE_BIT, 0)}; },
         "no compute queue", true, true, false},
        {"deferred host operations missing",
         [](DeviceFacts& f) { f.extensions = {"VK_KHR_acceleration_structure", "VK_KHR_ray_query"}; },
         "acceleration structures unavailable", false, true, true},
        {"acceleration-structure feature off", [](DeviceFacts& f) { f.acceleration_structure = false; },
         "acceleration structures unavailable", false, true, true},
        {"ray query extension missing",
         [](DeviceFacts& f) { f.extensions = {"VK_KHR_acceleration_structure", "VK_KHR_deferred_host_operations"}; },
         "ray query unavailable", true, false, true},
        {"no buffer device address", [](DeviceFacts& f) { f.buffer_device_address = false; },
         "buffer device address unavailable", true, true, true},
    };
    for (const Case& c : cases) {
        // Fresh facts for each case, so that one change does not carry over into the next.
        DeviceFacts facts = capable_gpu();
        c.change(facts);
        const DeviceCandidate d = evaluate_device_facts(facts, 0);
        EXPECT_FALSE(d.compatible) << c.what;
        EXPECT_EQ(d.unavailable_reason, c.reason) << c.what;
        EXPECT_EQ(d.has_acceleration_structure, c.as) << c.what;
        EXPECT_EQ(d.has_ray_query, c.rq) << c.what;
        EXPECT_EQ(d.has_compute_queue, c.compute) << c.what;
    }
}

TEST(VulkanDeviceRanking, OrderOfKeys) {
    // The type is a plain int so that a value outside the Vulkan enumeration, such as 77, can be
    // ranked too.
    auto make = [](const char* name, int type, std::uint64_t mem, std::uint32_t vendor, std::uint32_t device,
                   std::uint32_t index, bool compatible = true) {
        DeviceCandidate c;
        c.name = name;
        c.device_type = type;
        c.device_local_bytes = mem;
        c.vendor_id = vendor;
        c.device_id = device;
        c.physical_index = index;
        c.compatible = compatible;
        return c;
    };
    const int D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
              V = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU, C = VK_PHYSICAL_DEVICE_TYPE_CPU,
              O = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    // Each expected order, given shuffled.
    struct Case {
        const char* what;
        std::vector<DeviceCandidate> devices;
        // Holds physical_index values in ranked order, not positions in the devices list.
        std::vector<std::uint32_t> expected_physical_order;
    };
    // Each case ties on the earlier keys and differs in the one it names. The type case gives
    // integrated 4, virtual 2, CPU 1, other 0, then the unknown type 77 last. In the name case the
    // byte 0xc3 counts as 195 and sorts after 'z' at 122; compared as signed chars it would be
    // negative and come first. The last case lists index 1 before index 0 and expects {0, 1}, so
    // the tie is settled by physical_index: a stable sort alone would leave {1, 0}.
    const std::vector<Case> cases = {
        {"compatible before incompatible, whatever the type",
         {make("a", D, 1, 1, 1, 0, false), make("b", C, 1, 1, 1, 1)}, {1, 0}},
        {"discrete before integrated whatever the memory",
         {make("i", I, 64ull << 30, 1, 1, 0), make("d", D, 1ull << 30, 1, 1, 1)}, {1, 0}},
        {"type ranks", {make("o", O, 1, 1, 1, 0), make("c", C, 1, 1, 1, 1), make("v", V, 1, 1, 1, 2),
                        make("x", 77, 1, 1, 1, 3), make("i", I, 1, 1, 1, 4)}, {4, 2, 1, 0, 3}},
        {"more memory first", {make("a", D, 1, 1, 1, 0), make("b", D, 2, 1, 1, 1)}, {1, 0}},
        {"smaller vendor, then device id", {make("a", D, 1, 9, 1, 0), make("b", D, 1, 2, 5, 1),
                                            make("c", D, 1, 2, 4, 2)}, {2, 1, 0}},
        {"name bytes, prefix first", {make("gpu\xc3", D, 1, 1, 1, 0), make("gpuz", D, 1, 1, 1, 1),
                                      make("gpu", D, 1, 1, 1, 2)}, {2, 1, 0}},
        {"identical devices keep enumeration order", {make("g", D, 1, 1, 1, 1), make("g", D, 1, 1, 1, 0)}, {0, 1}},
    };
    for (const Case& c : cases) {
        // Ranking reorders the vector in place and the case is const, so it works on a copy.
        auto devices = c.devices;
        rank_device_candidates(devices);
        std::vector<std::uint32_t> order;
        for (const auto& d : devices) order.push_back(d.physical_index);
        EXPECT_EQ(order, c.expected_physical_order) << c.what;
    }
}

TEST(VulkanDeviceSelection, ComputeQueueFamily) {
    const VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, Cq = VK_QUEUE_COMPUTE_BIT, T = VK_QUEUE_TRANSFER_BIT;
    // A compute family without graphics wins over an earlier one that has both. The result is the
    // index into the list given, which is why skipped families still count in the next two checks.
    EXPECT_EQ(choose_compute_queue_family({family(G | Cq), family(Cq | T)}), 1u);
    EXPECT_EQ(choose_compute_queue_family({family(T), family(G | Cq)}), 1u);
    // The compute-only family would be preferred, but it has no queues, so the shared family at
    // index 1 is taken.
    EXPECT_EQ(choose_compute_queue_family({family(Cq, 0), family(G | Cq)}), 1u);
    EXPECT_EQ(message_of([&] {
                  choose_compute_queue_family({family(G), family(Cq, 0)});
              }),
              "Vulkan: selected device has no compute queue");
}

TEST(VulkanResult, EveryNonSuccessCodeThrows) {
    EXPECT_NO_THROW(check_vk_result(VK_SUCCESS, "x"));
    // VK_INCOMPLETE is positive, and Vulkan itself does not class it as an error. A check for
    // negative codes alone would let it through; here anything but VK_SUCCESS throws, with the
    // numeric code in the message.
    EXPECT_EQ(message_of([] { check_vk_result(VK_INCOMPLETE, "vkEnumeratePhysicalDevices"); }),
              "Vulkan: vkEnumeratePhysicalDevices failed (5)");
    EXPECT_EQ(message_of([] { check_vk_result(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory"); }),
              "Vulkan: vkAllocateMemory failed (-2)");
}

TEST(VulkanWorkflowBuffers, GrowthRule) {
    struct Case {
        VkDeviceSize current, request, expected;
    };
    // An empty slot starts at 256 and doubles until the request fits. A request that already fits
    // leaves the capacity alone, even when much smaller, as 100 in 512. From 512, a request for
    // 5000 passes 1024, 2048 and 4096 and stops at 8192.
    const Case cases[] = {
        {0, 0, 256},      {0, 1, 256},      {0, 256, 256},    {0, 257, 512},   {0, 300, 512},
        {512, 100, 512},  {512, 512, 512},  {512, 513, 1024}, {512, 5000, 8192},
        {300, 301, 600},  // doubles from the size it has, not from a power of two
    };
    for (const Case& c : cases)
        EXPECT_EQ(grown_workflow_capacity(c.current, c.request), c.expected) << c.current << " asked " << c.request;
}

TEST(VulkanDeviceLimits, DispatchSplitAndStorageRange) {
    const std::uint32_t lim[3] = {65535, 65535, 65535};
    struct Case {
        std::uint64_t groups;
        std::uint32_t x, y;
    };
    // x is filled up to its limit first and y is the number of rows, rounded up: 200000 / 65535 is
    // a little over 3, so 4 rows.
    const Case cases[] = {{1, 1, 1}, {65535, 65535, 1}, {65536, 65535, 2}, {200000, 65535, 4}};
    for (const Case& c : cases) {
        const auto g = split_dispatch(c.groups, lim, "test");
        EXPECT_EQ(g[0], c.x);
        EXPECT_EQ(g[1], c.y);
        // The product may exceed the request: 65536 groups become 65535 x 2 = 131070. It must not
        // fall below it, or work would be dropped.
        EXPECT_GE(std::uint64_t{g[0]} * g[1], c.groups);
    }
    // With limits of 4 and 2, 8 groups fit exactly as 4 x 2, while 9 would need a third row and is
    // refused.
    const std::uint32_t tiny[3] = {4, 2, 1};
    EXPECT_EQ(split_dispatch(8, tiny, "t")[1], 2u);
    EXPECT_NE(message_of([&] { split_dispatch(9, tiny, "trace"); }).find("maxComputeWorkGroupCount"),
              std::string::npos);
    EXPECT_THROW(split_dispatch(9, tiny, "trace"), std::length_error);
    // The limit is inclusive: a binding of exactly 128 MiB passes and one byte more throws.
    EXPECT_NO_THROW(check_storage_binding(128u << 20, 128u << 20, "rays"));
    EXPECT_THROW(check_storage_binding((128u << 20) + 1, 128u << 20, "rays"), std::length_error);
}

TEST(VulkanPipelineCacheFile, NameFollowsDeviceIdentity) {
    // Bytes below 0x10 at the front and in the middle show that each is written as two hex digits;
    // without the padding, different identities could share a name.
    const std::uint8_t uuid[VK_UUID_SIZE] = {0x00, 0x01, 0xab, 0xff, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xf0};
    const std::string name = pipeline_cache_file_name(0x10de, 0xabc, uuid);
    EXPECT_EQ(name, "pipeline-000010de-00000abc-0001abff0405060708090a0b0c0d0ef0.bin");
    // 9 characters of "pipeline-", 8 for each id, a dash after each, 32 for the UUID and 4 for
    // ".bin" make 63.
    EXPECT_EQ(name.size(), 63u);
    std::uint8_t other[VK_UUID_SIZE] = {};
    EXPECT_NE(pipeline_cache_file_name(0x10de, 0xabc, other), name);
    EXPECT_NE(pipeline_cache_file_name(0x10de, 0xabd, uuid), name);
}

TEST(VulkanPipelineCacheFile, AtomicReplaceAndCleanFailure) {
    const fs::path dir = fresh_dir("cache");
    const std::string path = (dir / "pipeline.bin").string();
    // A missing file reads as an empty cache and does not throw, so a first run needs no special
    // case.
    EXPECT_TRUE(read_pipeline_cache_file(path).empty());
    std::ofstream(path, std::ios::binary).close();
    EXPECT_TRUE(read_pipeline_cache_file(path).empty()) << "a zero-length file is no cache";

    const std::vector<std::uint8_t> blob = {1, 2, 3, 4, 5};
    ASSERT_TRUE(write_pipeline_cache_file(path, blob));
    EXPECT_EQ(read_pipeline_cache_file(path), blob);
    // The temporary took the place of the zero-length file by rename, so none should remain beside
    // it.
    EXPECT_TRUE(tmp_files(dir).empty());

    // The cache file's place is taken by a non-empty directory: the rename
    // fails, nothing is left behind and the occupant is untouched.
    const std::string blocked = (dir / "blocked.bin").string();
    fs::create_directories(fs::path(blocked) / "inside");
    EXPECT_FALSE(write_pipeline_cache_file(blocked, blob));
    EXPECT_TRUE(tmp_files(dir).empty());
    EXPECT_TRUE(fs::is_directory(fs::path(blocked) / "inside"));

    // A directory we cannot write into: no file is created at all.
    EXPECT_FALSE(write_pipeline_cache_file((dir / "missing" / "p.bin").string(), blob));
    // An empty blob is refused before it can replace the stored cache, which the next line reads
    // back unchanged.
    EXPECT_FALSE(write_pipeline_cache_file(path, {}));
    EXPECT_EQ(read_pipeline_cache_file(path), blob);
    fs::remove_all(dir);
}

// --- on the machine's device ------------------------------------------------

class VulkanDevice : public ::testing::Test {
protected:
    // One context serves all tests of the suite. A failure to open it is kept as text instead of
    // escaping, because the skip or failure has to be issued per test, in SetUp.
    static void SetUpTestSuite() {
        try {
            context_ = new VulkanContext(0, "");
        } catch (const std::exception& e) {
            skip_reason_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    // The macro returns from SetUp with a skip or a fatal failure, and GoogleTest then does not
    // run the test body. That is why the bodies dereference context_ without a check.
    void SetUp() override {
        if (!context_) VORN_NO_VULKAN_DEVICE(skip_reason_);
    }
    // Static because GoogleTest constructs a new fixture object for each test, while the context
    // has to outlive them all until TearDownTestSuite.
    static VulkanContext* context_;
    static std::string skip_reason_;
};
VulkanContext* VulkanDevice::context_ = nullptr;
std::string VulkanDevice::skip_reason_;

TEST_F(VulkanDevice, SubmissionRecoversFromFailedRecording) {
    VulkanContext& ctx = *context_;
    EXPECT_THROW(ctx.submit_immediate([](VkCommandBuffer) { throw std::runtime_error("recorder failed"); }),
                 std::runtime_error);
    // An empty recorder fails when it is called, so it has to leave the context as usable as a
    // recorder that throws by itself.
    EXPECT_THROW(ctx.submit_immediate(CommandRecorder{}), std::bad_function_call);
    // The next submissions run and complete: the fence was left signalled.
    Buffer target(ctx, 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // Two different values, so the second round cannot pass on what the first left in the buffer.
    // The 256 bytes are 64 words; checking the first and the last shows that the fill covered the
    // whole range. Reading back at once relies on submit_immediate having waited for the device.
    for (std::uint32_t value : {0x01020304u, 0xdeadbeefu}) {
        ctx.submit_immediate([&](VkCommandBuffer cmd) { vkCmdFillBuffer(cmd, target.handle(), 0, 256, value); });
        std::uint32_t back[64] = {};
        target.download(back, sizeof back);
        EXPECT_EQ(back[0], value);
        EXPECT_EQ(back[63], value);
    }
}

TEST_F(VulkanDevice, BufferHostAccessRules) {
    VulkanContext& ctx = *context_;
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    EXPECT_EQ(message_of([&] { Buffer(ctx, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host); }),
              "Vulkan buffer size must be non-zero");

    Buffer b(ctx, 256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    std::uint8_t bytes[16] = {1, 2, 3};
    // 240 + 16 = 256 ends exactly at the buffer's size and is accepted; at offset 250 the end
    // would be 266.
    EXPECT_NO_THROW(b.upload(bytes, 16, 240));
    EXPECT_EQ(message_of([&] { b.upload(bytes, 16, 250); }), "Vulkan: buffer upload is outside allocation");
    EXPECT_THROW(b.upload(bytes, 16, 250), std::out_of_range);
    // The largest offset plus 1 wraps to 0, so a bounds check that simply adds the two would
    // accept it.
    EXPECT_THROW(b.upload(bytes, 1, ~VkDeviceSize{0}), std::out_of_range);  // no wrap-around
    // A null, zero-byte download at offset 0 is refused as well, with the same message as a range
    // error.
    EXPECT_EQ(message_of([&] { b.download(nullptr, 0, 0); }), "Vulkan: buffer download is outside allocation");
    std::uint8_t back[16] = {};
    b.download(back, 16, 240);
    EXPECT_EQ(back[2], 3);

    // Mapping follows the requested flags, not the memory type that served.
    Buffer local(ctx, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_FALSE(local.mapped());
    // Both ranges lie well inside the 64 bytes, so it is the missing mapping that refuses them.
    EXPECT_EQ(message_of([&] { local.upload(bytes, 4, 0); }), "Vulkan: buffer memory is not host visible");
    EXPECT_EQ(message_of([&] { local.download(back, 4, 0); }), "Vulkan: buffer memory is not host visible");

    // A preferred set that no memory type offers falls back to the required one.
    Buffer fallback(ctx, 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host,
                    host | VK_MEMORY_PROPERTY_PROTECTED_BIT);
    // Vulkan does not let a protected memory type be host visible, so the preferred set can be met
    // on no device and the fallback is always taken here.
    EXPECT_EQ(fallback.memory_flags(), host);

    // The second release must do nothing: the first already gave the handles up, and freeing them
    // twice would be invalid.
    b.release();
    b.release();
    EXPECT_EQ(b.size(), 0u);
}

TEST_F(VulkanDevice, GrowWorkflowBufferKeepsOrReplaces) {
    VulkanContext& ctx = *context_;
    std::unique_ptr<Buffer> slot;
    // The empty slot is created by the growth rule, so 300 bytes give 512 and the slot has room to
    // spare for the next request.
    EXPECT_EQ(grow_workflow_buffer(ctx, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, 300).size(), 512u);
    const std::uint32_t marker = 77;
    slot->upload(&marker, 4, 0);
    Buffer* kept = slot.get();
    // 512 is exactly the capacity, so the same object must come back; the marker then shows that
    // its memory was not made again either.
    EXPECT_EQ(&grow_workflow_buffer(ctx, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, 512), kept);
    std::uint32_t back = 0;
    slot->download(&back, 4, 0);
    EXPECT_EQ(back, marker) << "a slot that fits keeps its contents";
    // One byte past the capacity doubles it to 1024.
    EXPECT_EQ(grow_workflow_buffer(ctx, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, 513).size(), 1024u);
}

TEST_F(VulkanDevice, ContextIndexErrors) {
    EXPECT_EQ(message_of([] { VulkanContext(-1, ""); }), "Vulkan device index must be non-negative");
    EXPECT_THROW(VulkanContext(-1, ""), std::out_of_range);
    // The upper bound in the message depends on how many compatible devices the machine has, so
    // only the text before it is compared; rfind with position 0 matches at the start or not at
    // all.
    const std::string err = message_of([] { VulkanContext(1000, ""); });
    EXPECT_EQ(err.rfind("Vulkan compatible device index 1000 is outside [0, ", 0), 0u) << err;
}
