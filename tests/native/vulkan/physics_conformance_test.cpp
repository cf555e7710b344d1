// The conformance table of the shared formulas in a compute shader on the
// Vulkan device agrees with the host (see
// tests/native/physics_conformance_test.cpp): bit for bit for PCG32, the
// diffuse BSDFs and the periodic cell; the sky's cell position, the camera
// rays, Planck and the RPV and water models go through library functions and
// agree within the tolerances stated below.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/pipelines.h"
#include "backends/vulkan/vk_result.h"
#include "tests/native/support/conformance_table.h"
#include "tests/native/vulkan/test_device.h"

namespace vorn {
namespace {

using test::ConformanceInput;
using test::ConformanceOutput;

// The compute shader over a table, with host-visible storage buffers.
template <class Output, class Input>
std::vector<Output> run_conformance_shader(vulkan::VulkanContext& ctx, const std::string& shader,
                                           const std::vector<Input>& rows) {
    using namespace vulkan;
    const VkDevice device = ctx.device;
    const VkDeviceSize in_bytes = rows.size() * sizeof(Input);
    const VkDeviceSize out_bytes = rows.size() * sizeof(Output);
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
    ensure_persistent_descriptor_set(device, o.bundle);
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
    std::vector<Output> results(rows.size());
    output.download(results.data(), out_bytes);
    return results;
}

// Vulkan leaves the precision of acos and atan to the implementation.
// Lavapipe's acos is off by up to 1.6e-4 rad near the zenith (measured:
// 1.5e-3 of a 6-degree row), far more than a few float steps.
constexpr float kSkyCells = 3e-3f;
// Camera rays go through sin, cos, tan and asin, whose precision Vulkan also
// leaves to the implementation, and Vulkan may fuse a * b + c into one
// rounding, which lavapipe does (an orthographic origin differs by 1 ulp).
// Measured on lavapipe: directions within 3e-4 (its asin, in the fisheye
// projections), ground points within 1.4e-3 of their distance from the
// origin, the cone weight within 1 ulp.
constexpr float kCamera = 2e-3f;
constexpr float kConeWeight = 1e-5f;
// The single-precision Planck form uses exp, for which Vulkan allows
// 3 + 2|x| ulp: test::planck_float_tolerance. Measured on lavapipe: bit for
// bit for x below 1/2 (no exp), 1 to 4 ulp in the thermal range, 76 ulp
// (6.5e-6) at x = 96.
//
// The RPV and water models use pow, exp, log, sin and cos (and fused
// multiply-adds): measured on lavapipe, values within 4 ulp, the water
// sampler's density within 35 ulp (3.2e-6). Sampled directions agree within
// 10 ulp, but for z = sqrt(1 - x^2 - y^2) near the horizon, which turns an
// ulp of x and y into up to sqrt(2 ulp) (measured 7.8e-5 at z = 3.5e-4).
constexpr float kSurface = 1e-5f;
constexpr float kSurfaceDirection = 1e-3f;

// The process table. Integer work, the candidate positions (kept apart with
// precise), the octree's cells, absorbed PAR, the fluorescence shares and the
// weighted reduction agree bit for bit on lavapipe; so does the leaf model
// with static photosynthesis, whose shader rounds exp and pow once from
// double as the C library does (which rounds the other way in about one
// argument of a thousand, none in this table), fuses no multiply-add and
// takes its constant quotients as the host's floats. Measured on lavapipe
// otherwise: candidate normals of the spherical distribution go through
// acos, which is off by up to 1.4e-4 near the zenith (the other
// distributions take sin and cos only: 1 ulp); a triangle's solid angle
// (atan2) within 3e-6 of pi; the mesh face sources 1 ulp;
// the octree's bin centres and a part's solid angle, which the shader takes
// through single-precision sin, cos and atan2, within 2.4e-6 relative.
constexpr float kProcessNormal = 2e-4f;
constexpr float kProcessSolidAngle = kSurface;
constexpr float kProcessLeaf = 0.0f;
constexpr float kProcessSums = kSurface;
constexpr double kProcessOctree = 1e-5;

TEST(PhysicsConformance, ComputeShaderAgreesBitForBitButWhereItsLibraryFunctionsRoundTheirOwnWay) {
    const std::string shader = test::built_shader("physics_conformance.spv");
    std::unique_ptr<vulkan::VulkanContext> ctx;
    try {
        ctx = std::make_unique<vulkan::VulkanContext>(0, "");
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    const std::vector<ConformanceInput> rows = test::conformance_table();
    const std::vector<ConformanceOutput> device = run_conformance_shader<ConformanceOutput>(*ctx, shader, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        test::ConformanceTolerance tolerance{kSkyCells, kCamera, kConeWeight, 0.0, kSurface, kSurfaceDirection};
        if (rows[i].wavelength_nm > 0.0f && rows[i].kelvin > 0.0f) {
            tolerance.planck = test::planck_float_tolerance(rows[i].wavelength_nm, rows[i].kelvin);
        }
        test::expect_same(physics::evaluate_conformance_row(rows[i]), device[i], i, "Vulkan", tolerance);
    }
}

TEST(PhysicsConformance, ProcessTableAgreesBitForBitButWhereItsLibraryFunctionsRoundTheirOwnWay) {
    const std::string shader = test::built_shader("process_conformance.spv");
    std::unique_ptr<vulkan::VulkanContext> ctx;
    try {
        ctx = std::make_unique<vulkan::VulkanContext>(0, "");
    } catch (const std::exception& e) {
        VORN_NO_VULKAN_DEVICE(e.what());
    }
    const std::vector<test::ProcessConformanceInput> rows = test::process_conformance_table();
    const std::vector<test::ProcessConformanceOutput> device =
        run_conformance_shader<test::ProcessConformanceOutput>(*ctx, shader, rows);
    const test::ProcessConformanceTolerance tolerance{kProcessNormal, kProcessSolidAngle, kProcessLeaf, kProcessSums,
                                                      kProcessOctree};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        test::expect_same_process(physics::evaluate_process_conformance_row(rows[i]), device[i], i, "Vulkan",
                                  tolerance);
    }
}

}  // namespace
}  // namespace vorn
