// trace_closest of both modules against bare ray casting on the same scenes,
// the same rays and the same acceleration structures, measured in one run and
// reported as ratios.
//
// Scenes: a flat grid of 2 x 224 x 224 = 100,352 triangles (100 m square)
// under nadir rays cast row by row over it, and a canopy of 100,000 small
// triangular leaves placed at random in a 10 m square between 0.5 and 3 m
// under downward rays from random points at 4 m in uniformly random downward
// directions. Ours is the native path the modules run per piece of a
// trace_closest call: the closest hits completed into the nine result columns
// (and, on Vulkan, the reflectance column), everything but allocating the
// NumPy arrays. The CPU baseline is bare rtcIntersect1 on the scene's own
// top-level scene over the same worker pool and thread count; the Vulkan
// baseline is a compute shader doing nothing but one ray query per ray from
// rays already on the device, on the scene's own top-level structure.
//
// Usage: trace_closest_bench [rays] [threads] [repeats]
// (defaults 2,000,000 rays, all usable CPUs, 3 repeats; the best of the
// repeats is reported for each figure). The Vulkan part runs on the device
// VK_ICD_FILENAMES selects (lavapipe here) and is skipped without one.
#include <embree4/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/cpu/scene/ray_queries.h"
#include "backends/cpu/scene/scene_manager.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/device_records.h"
#include "backends/vulkan/scene_manager.h"
#include "backends/vulkan/vk_result.h"
#include "backends/vulkan/workflows/frame.h"
#include "core/physics/bsdf.h"
#include "core/physics/pcg32.h"
#include "core/runtime/worker_pool.h"

using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

struct Workload {
    const char* name;
    scene::SceneMesh mesh;
    std::vector<float> origins, directions;
};

Workload grid_workload(std::size_t rays) {
    Workload w{"grid, nadir rays", {}, {}, {}};
    const int cells = 224;
    const float size = 100.0f, step = size / cells;
    for (int i = 0; i <= cells; ++i)
        for (int j = 0; j <= cells; ++j) w.mesh.vertices.push_back({i * step, j * step, 0.0f});
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            const std::int32_t a = i * (cells + 1) + j, b = a + cells + 1;
            w.mesh.triangles.push_back({a, b, b + 1});
            w.mesh.triangles.push_back({a, b + 1, a + 1});
        }
    }
    // Row by row over the square, each ray jittered within its pixel.
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(rays))));
    physics::Pcg32 rng;
    rng.seed(11, 3);
    for (std::size_t k = 0; k < rays; ++k) {
        const float x = (static_cast<float>(k % side) + rng.next_float()) / side * size;
        const float y = (static_cast<float>(k / side) + rng.next_float()) / side * size;
        w.origins.insert(w.origins.end(), {x, y, 10.0f});
        w.directions.insert(w.directions.end(), {0.0f, 0.0f, -1.0f});
    }
    return w;
}

Workload canopy_workload(std::size_t rays) {
    Workload w{"canopy, random downward rays", {}, {}, {}};
    const unsigned leaves = 100000;
    physics::Pcg32 rng;
    rng.seed(2024, 7);
    for (unsigned l = 0; l < leaves; ++l) {
        const float cx = 10.0f * rng.next_float(), cy = 10.0f * rng.next_float(), cz = 0.5f + 2.5f * rng.next_float();
        for (int k = 0; k < 3; ++k) {
            w.mesh.vertices.push_back({cx + 0.15f * (rng.next_float() - 0.5f), cy + 0.15f * (rng.next_float() - 0.5f),
                                       cz + 0.15f * (rng.next_float() - 0.5f)});
        }
        const auto v = static_cast<std::int32_t>(3 * l);
        w.mesh.triangles.push_back({v, v + 1, v + 2});
    }
    for (std::size_t k = 0; k < rays; ++k) {
        const float z = -rng.next_float();  // uniform over the lower hemisphere
        const float r = std::sqrt(std::max(0.0f, 1.0f - z * z)), phi = 6.2831853f * rng.next_float();
        w.origins.insert(w.origins.end(), {10.0f * rng.next_float(), 10.0f * rng.next_float(), 4.0f});
        w.directions.insert(w.directions.end(), {r * std::cos(phi), r * std::sin(phi), z});
    }
    return w;
}

// Owners of a batch's result columns.
struct Columns {
    explicit Columns(std::size_t n)
        : t(n), normal(3 * n), geometric_normal(3 * n), instance(n), primitive(n), global(n), material(n),
          hit(std::make_unique<bool[]>(n)), back(std::make_unique<bool[]>(n)), reflectance(n) {}
    scene::TraceColumnRows rows() {
        return {t.data(),   instance.data(),   primitive.data(),       global.data(), hit.get(),
                back.get(), normal.data(),     geometric_normal.data(), material.data()};
    }
    std::vector<float> t, normal, geometric_normal;
    std::vector<std::int32_t> instance, primitive, global, material;
    std::unique_ptr<bool[]> hit, back;
    std::vector<float> reflectance;
};

template <class F>
double seconds(F&& f) {
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best times of `ours` and `bare`, run in turn so that both see the same
// load of a shared machine.
template <class Ours, class Bare>
std::pair<double, double> best_pair(int repeats, Ours&& ours, Bare&& bare) {
    double best_ours = 1e30, best_bare = 1e30;
    for (int r = 0; r < repeats; ++r) {
        best_ours = std::min(best_ours, seconds(ours));
        best_bare = std::min(best_bare, seconds(bare));
    }
    return {best_ours, best_bare};
}

void add_plain_material(scene::SceneContent& c) {
    c.num_bands = 1;
    c.set_spectral_params({0.3f});
    c.materials.add_material(scene::kMaterialBuiltinSurface, 0, 0, physics::kLambertianSurfaceId);
}

void run_cpu(const Workload& w, int threads, int repeats) {
    embree::EmbreeSceneManager s;
    add_plain_material(s.content());
    s.add_mesh(w.mesh);
    s.add_instance(0, 0, 0, 0, 1);
    s.build();
    const std::size_t n = w.origins.size() / 3;
    const scene::RayRows rays{w.origins.data(), w.directions.data(), n, 1e-4f, 1e30f};
    Columns ours(n);
    std::vector<float> bare_t(n);
    constexpr std::size_t kBlock = 1024;
    const auto blocks = static_cast<std::int64_t>((n + kBlock - 1) / kBlock);
    const auto [t_ours, t_bare] = best_pair(repeats, [&] { embree::trace_closest(s, rays, ours.rows(), threads); }, [&] {
        runtime::RunState state;
        runtime::run_counted_items(threads, blocks, state, [&](int, std::int64_t block) {
            const std::size_t first = static_cast<std::size_t>(block) * kBlock, last = std::min(first + kBlock, n);
            for (std::size_t i = first; i < last; ++i) {
                RTCRayHit rh{};
                rh.ray.org_x = w.origins[3 * i];
                rh.ray.org_y = w.origins[3 * i + 1];
                rh.ray.org_z = w.origins[3 * i + 2];
                rh.ray.dir_x = w.directions[3 * i];
                rh.ray.dir_y = w.directions[3 * i + 1];
                rh.ray.dir_z = w.directions[3 * i + 2];
                rh.ray.tnear = 1e-4f;
                rh.ray.tfar = 1e30f;
                rh.ray.mask = 0xffffffffu;
                rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rtcIntersect1(s.top_level_scene(), &rh, nullptr);
                bare_t[i] = rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1.0f : rh.ray.tfar;
            }
        });
    });
    std::size_t agree = 0;
    for (std::size_t i = 0; i < n; ++i) agree += (ours.hit[i] ? ours.t[i] : -1.0f) == bare_t[i];
    std::printf("CPU    %-30s trace_closest %6.2f Mrays/s  bare rtcIntersect1 %6.2f Mrays/s  ratio %.2f  (%d threads, "
                "%.4f of rays agree)\n",
                w.name, n / t_ours / 1e6, n / t_bare / 1e6, t_bare / t_ours, threads,
                static_cast<double>(agree) / static_cast<double>(n));
}

// The bare ray-query dispatch on the scene's own top-level structure.
class BareRayQueries {
public:
    BareRayQueries(vulkan::VulkanContext& ctx, const vulkan::VulkanSceneManager& s, const Workload& w)
        : ctx_(ctx), n_(w.origins.size() / 3) {
        vulkan::create_trace_bundle(ctx, std::string(VORN_BENCH_SHADER_DIR) + "/ray_query_only.spv", bundle_);
        std::vector<vulkan::DeviceRay> rays(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            const float* o = &w.origins[3 * i];
            const float* d = &w.directions[3 * i];
            rays[i] = {o[0], o[1], o[2], 1e-4f, d[0], d[1], d[2], 1e30f};
        }
        const vulkan::MemoryProfile local = vulkan::memory_profile(vulkan::MemoryClass::DeviceLocal);
        rays_ = std::make_unique<vulkan::Buffer>(ctx, n_ * sizeof(vulkan::DeviceRay), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                 local.required, local.preferred | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                     VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        rays_->upload(rays.data(), n_ * sizeof(vulkan::DeviceRay), 0);
        distances_ = std::make_unique<vulkan::Buffer>(ctx, n_ * sizeof(float), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                      local.required, local.preferred);
        VkAccelerationStructureKHR tlas = s.top_level_structure();
        VkWriteDescriptorSetAccelerationStructureKHR as_write{};
        as_write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
        as_write.accelerationStructureCount = 1;
        as_write.pAccelerationStructures = &tlas;
        VkDescriptorBufferInfo ray_info{rays_->handle(), 0, VK_WHOLE_SIZE};
        VkDescriptorBufferInfo t_info{distances_->handle(), 0, VK_WHOLE_SIZE};
        VkWriteDescriptorSet writes[3]{};
        for (std::uint32_t i = 0; i < 3; ++i) {
            writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[i].dstSet = bundle_.descriptor_set;
            writes[i].dstBinding = i;
            writes[i].descriptorCount = 1;
            writes[i].descriptorType =
                i == 0 ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        }
        writes[0].pNext = &as_write;
        writes[1].pBufferInfo = &ray_info;
        writes[2].pBufferInfo = &t_info;
        vkUpdateDescriptorSets(ctx.device, 3, writes, 0, nullptr);
    }
    ~BareRayQueries() {
        ctx_.wait_idle();
        bundle_.destroy(ctx_.device);
    }

    void run() {
        const vulkan::TracePush push{static_cast<std::uint32_t>(n_)};
        const vulkan::GroupCount groups = vulkan::batch_groups(n_, ctx_.limits.max_compute_work_group_count, "bench");
        ctx_.submit_immediate([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle_.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, bundle_.pipeline_layout, 0, 1,
                                    &bundle_.descriptor_set, 0, nullptr);
            vkCmdPushConstants(cmd, bundle_.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
            vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
        });
    }

private:
    vulkan::VulkanContext& ctx_;
    std::size_t n_;
    vulkan::ComputePipelineBundle bundle_;
    std::unique_ptr<vulkan::Buffer> rays_, distances_;
};

void run_vulkan(vulkan::VulkanContext& ctx, const Workload& w, int repeats) {
    vulkan::VulkanSceneManager s(ctx, std::string(VORN_VK_SHADER_DIR) + "/trace_closest.spv");
    s.set_num_bands(1);
    s.upload_spectral_params({0.3f});
    s.add_material(scene::kMaterialBuiltinSurface, 0, 0, physics::kLambertianSurfaceId, {});
    s.add_mesh(w.mesh);
    s.add_instance(0, 0, 0, 0, 1);
    s.build();
    const std::size_t n = w.origins.size() / 3;
    const scene::RayRows rays{w.origins.data(), w.directions.data(), n, 1e-4f, 1e30f};
    Columns ours(n);
    BareRayQueries bare(ctx, s, w);
    bare.run();  // pipeline warm-up
    const auto [t_ours, t_bare] = best_pair(
        repeats, [&] { s.trace_closest(rays, ours.rows(), ours.reflectance.data()); }, [&] { bare.run(); });
    std::printf("Vulkan %-30s trace_closest %6.2f Mrays/s  bare ray queries   %6.2f Mrays/s  ratio %.2f\n", w.name,
                n / t_ours / 1e6, n / t_bare / 1e6, t_bare / t_ours);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rays = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    const int threads = runtime::resolve_thread_count(argc > 2 ? std::atoi(argv[2]) : 0);
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const Workload workloads[] = {grid_workload(rays), canopy_workload(rays)};
    for (const Workload& w : workloads) run_cpu(w, threads, repeats);
    std::unique_ptr<vulkan::VulkanContext> ctx;
    try {
        ctx = std::make_unique<vulkan::VulkanContext>(0, "");
    } catch (const std::exception& e) {
        std::printf("Vulkan part skipped: %s\n", e.what());
        return 0;
    }
    for (const Workload& w : workloads) run_vulkan(*ctx, w, repeats);
    return 0;
}
