// The shared formulas written in the common subset of C++ and GLSL give the
// same numbers on the host, through the (emulated) CUDA launch and in a
// compute shader on the Vulkan device (lavapipe here). Integer work (PCG32)
// and the uint-to-float conversion must agree bit for bit; so must the
// diffuse BSDFs, a comparison and one division, which Vulkan's precision
// rules would let differ by 2.5 ulp but lavapipe rounds correctly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "backends/optix/kernels/physics_conformance.h"
#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/vk_result.h"
#include "core/physics/conformance.h"

namespace vorn {
namespace {

using physics::ConformanceInput;
using physics::ConformanceOutput;

std::vector<ConformanceInput> conformance_table() {
    const std::uint64_t seeds[] = {0u, 1u, 42u, 0x853c49e6748fea9bull, 0xffffffffffffffffull, 1000003ull * 7u + 12u};
    const std::uint64_t sequences[] = {0u, 1u, 54u, 0xda3e39cb94b95bdbull};
    // (r, rb, t, wo_z, wi_z, back face): both hemispheres, grazing and
    // degenerate cosines, both faces.
    const float bsdf[][6] = {
        {0.3f, 0.2f, 0.5f, 0.7f, 0.4f, 0},   {0.3f, 0.2f, 0.5f, 0.7f, -0.4f, 0}, {0.3f, 0.2f, 0.5f, 0.7f, 0.4f, 1},
        {0.3f, 0.2f, 0.5f, 0.0f, 0.4f, 0},   {0.3f, 0.2f, 0.5f, -0.2f, 0.9f, 0}, {1.0f, 1.0f, 0.0f, 1e-7f, 1e-7f, 0},
        {0.123456f, 0.654321f, 0.2f, 0.5f, 0.0f, 1}, {0.0f, 0.0f, 1.0f, 0.3f, -1.0f, 1},
    };
    std::vector<ConformanceInput> rows;
    int k = 0;
    for (std::uint64_t seed : seeds) {
        for (std::uint64_t sequence : sequences) {
            const float* b = bsdf[k++ % 8];
            rows.push_back({static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                            static_cast<std::uint32_t>(sequence), static_cast<std::uint32_t>(sequence >> 32), b[0],
                            b[1], b[2], b[3], b[4], static_cast<std::uint32_t>(b[5])});
        }
    }
    return rows;
}

std::uint32_t bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

void expect_same(const ConformanceOutput& a, const ConformanceOutput& b, std::size_t row, const char* where) {
    SCOPED_TRACE(::testing::Message() << where << ", row " << row);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a.draws[k], b.draws[k]);
        EXPECT_EQ(bits(a.unit[k]), bits(b.unit[k]));
    }
    EXPECT_EQ(a.jump_lo, b.jump_lo);
    EXPECT_EQ(a.jump_hi, b.jump_hi);
    EXPECT_EQ(bits(a.lambertian), bits(b.lambertian));
    EXPECT_EQ(bits(a.transmitter), bits(b.transmitter));
}

// The host leg: the row as the subset text compiles for the host matches
// what the engine's own generator and BSDF dispatch give.
TEST(PhysicsConformance, SubsetRowIsWhatTheHostEngineComputes) {
    for (const ConformanceInput& in : conformance_table()) {
        const ConformanceOutput row = physics::evaluate_conformance_row(in);
        physics::Pcg32 rng;
        rng.seed(physics::conformance_u64(in.seed_lo, in.seed_hi),
                 physics::conformance_u64(in.sequence_lo, in.sequence_hi));
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t v = rng.next_u32();
            EXPECT_EQ(row.draws[k], v);
            EXPECT_EQ(bits(row.unit[k]), bits(physics::Pcg32::to_unit_float(v)));
        }
        physics::Pcg32 jumped = rng;
        float three[3];
        jumped.advance3(three);
        for (int k = 0; k < 3; ++k) rng.next_u32();
        EXPECT_EQ(jumped.state, rng.state);
        EXPECT_EQ(row.jump_lo, static_cast<std::uint32_t>(rng.state));
        EXPECT_EQ(row.jump_hi, static_cast<std::uint32_t>(rng.state >> 32));

        physics::BsdfEvalInput e;
        e.p0 = in.r, e.p1 = in.rb, e.p2 = in.t;
        e.valid = true;
        e.wo = {0.0f, 0.0f, in.wo_z};
        e.wi = {0.0f, 0.0f, in.wi_z};
        e.back_face = in.back_face != 0;
        EXPECT_EQ(bits(row.lambertian), bits(physics::evaluate_builtin_surface(physics::kLambertianSurfaceId, e)));
        EXPECT_EQ(bits(row.transmitter),
                  bits(physics::evaluate_builtin_surface(physics::kDiffuseTransmitterSurfaceId, e)));
    }
}

TEST(PhysicsConformance, CudaLaunchAgreesBitForBit) {
    const std::vector<ConformanceInput> rows = conformance_table();
    std::vector<ConformanceOutput> device(rows.size());
    optix::kernels::evaluate_conformance_rows(rows.data(), rows.size(), device.data());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        expect_same(physics::evaluate_conformance_row(rows[i]), device[i], i, "CUDA");
    }
}

// The compute shader over the table, with host-visible storage buffers.
std::vector<ConformanceOutput> run_conformance_shader(vulkan::VulkanContext& ctx, const std::string& shader,
                                                      const std::vector<ConformanceInput>& rows) {
    using namespace vulkan;
    const VkDevice device = ctx.device;
    const VkDeviceSize in_bytes = rows.size() * sizeof(ConformanceInput);
    const VkDeviceSize out_bytes = rows.size() * sizeof(ConformanceOutput);
    const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    Buffer input(ctx, in_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    Buffer output(ctx, out_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    input.upload(rows.data(), in_bytes);

    struct Objects {
        VkDevice device;
        ComputePipelineBundle bundle;
        ~Objects() { bundle.destroy(device); }
    } o{device, {}};
    const VkDescriptorType types[2] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    o.bundle.set_layout = create_descriptor_set_layout(device, types, 2);
    o.bundle.pipeline_layout = create_pipeline_layout(device, o.bundle.set_layout, sizeof(std::uint32_t));
    o.bundle.pipeline = create_compute_pipeline(device, VK_NULL_HANDLE, shader, o.bundle.pipeline_layout);
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    check_vk_result(vkCreateDescriptorPool(device, &pool_info, nullptr, &o.bundle.descriptor_pool),
                    "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = o.bundle.descriptor_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &o.bundle.set_layout;
    check_vk_result(vkAllocateDescriptorSets(device, &alloc, &o.bundle.descriptor_set), "vkAllocateDescriptorSets");
    VkDescriptorBufferInfo buffers[2] = {{input.handle(), 0, in_bytes}, {output.handle(), 0, out_bytes}};
    VkWriteDescriptorSet writes[2] = {};
    for (std::uint32_t k = 0; k < 2; ++k) {
        writes[k].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[k].dstSet = o.bundle.descriptor_set;
        writes[k].dstBinding = k;
        writes[k].descriptorCount = 1;
        writes[k].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[k].pBufferInfo = &buffers[k];
    }
    vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);

    const auto count = static_cast<std::uint32_t>(rows.size());
    ctx.submit_immediate([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, o.bundle.pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, o.bundle.pipeline_layout, 0, 1,
                                &o.bundle.descriptor_set, 0, nullptr);
        vkCmdPushConstants(cmd, o.bundle.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof count, &count);
        vkCmdDispatch(cmd, (count + 63) / 64, 1, 1);
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    std::vector<ConformanceOutput> results(rows.size());
    output.download(results.data(), out_bytes);
    return results;
}

TEST(PhysicsConformance, ComputeShaderAgreesBitForBit) {
    const std::string shader = "python/shaders/physics_conformance.spv";  // ctest runs in the build tree
    ASSERT_TRUE(std::filesystem::exists(shader)) << shader << " is not built beside the tests";
    std::unique_ptr<vulkan::VulkanContext> ctx;
    try {
        ctx = std::make_unique<vulkan::VulkanContext>(0, "");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no Vulkan device with ray queries: " << e.what();
    }
    const std::vector<ConformanceInput> rows = conformance_table();
    const std::vector<ConformanceOutput> device = run_conformance_shader(*ctx, shader, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        expect_same(physics::evaluate_conformance_row(rows[i]), device[i], i, "Vulkan");
    }
}

}  // namespace
}  // namespace vorn
