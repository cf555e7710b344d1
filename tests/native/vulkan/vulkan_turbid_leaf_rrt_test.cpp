// The leaf transfer over resident Turbid samples: the device unpack of the
// domain's sample records and per-owner active-medium lists must give the
// transfer the same tables the host expansion gives the host-fed run, so
// with the same seed both runs return the same five outputs; and a refused
// call grows nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/scene_manager.h"
#include "core/physics/bsdf.h"
#include "core/processes/turbid_radiation_stage.h"
#include "core/turbid/domain.h"
#include "tests/native/test_support.h"
#include "tests/native/vulkan/device_fixture.h"

using namespace vorn;
using namespace vorn::vulkan;
using vorn::test::message_of;
using vorn::physics::kDiffuseTransmitterSurfaceId;
using vorn::physics::kLambertianSurfaceId;

namespace {

constexpr float kCell = 4.0f;

scene::SceneMesh box(float x0, float x1, std::int32_t material) {
    scene::SceneMesh mesh;
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) mesh.vertices.push_back({x ? x1 : x0, y ? kCell : 0.0f, z ? 1.0f : 0.0f});
    const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces) {
        mesh.triangles.push_back({f[0], f[1], f[2]});
        mesh.triangles.push_back({f[0], f[2], f[3]});
    }
    mesh.material = material;
    return mesh;
}

// Two leaf slabs side by side, each the hull of its own medium, over a grey
// ground; the domain's two owners sit in them, the second overlapping the
// first. One band.
class VulkanResidentLeafRrt : public vorn::test::VulkanDeviceTest {
protected:
    void SetUp() override {
        VulkanDeviceTest::SetUp();
        if (!opened()) return;
        scene_ = std::make_unique<VulkanSceneManager>(*context_, shader);
        VulkanSceneManager& s = *scene_;
        s.set_num_bands(1);
        s.upload_spectral_params({0.2f, 0.3f, 0.3f, 0.2f, 0.25f, 0.25f, 0.15f});
        s.add_material(14, 0, 0, kLambertianSurfaceId, {});
        s.add_material(14, 1, 0, kDiffuseTransmitterSurfaceId, {});
        s.add_material(14, 4, 0, kDiffuseTransmitterSurfaceId, {});
        scene::SceneMesh ground;
        ground.vertices = {{0, 0, 0}, {kCell, 0, 0}, {kCell, kCell, 0}, {0, kCell, 0}};
        ground.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        ground.triangles = {{0, 1, 2}, {0, 2, 3}};
        s.add_instance(s.add_mesh(ground), 0, 0, 0, 1);
        s.add_instance(s.add_mesh(box(0.0f, 2.0f, 1)), 0, 0, 0, 1);  // instance 1, medium 0
        s.add_instance(s.add_mesh(box(2.0f, kCell, 2)), 0, 0, 0, 1);  // instance 2, medium 1
        s.set_optical_turbid_media({2.0f, 1.5f}, {0, 0}, {1, 1}, {0.0f, 0.0f}, {-1, 0, 1});
        s.set_repetitive(10, kCell, kCell);
        s.build();

        const float where[6][3] = {{0.5f, 1, 0.5f}, {1, 2, 0.3f}, {1.5f, 3, 0.7f},
                                   {2.5f, 1, 0.5f}, {3, 2, 0.4f}, {3.5f, 3, 0.6f}};
        const float facing[6][3] = {{0, 0, 1}, {0.6f, 0, 0.8f}, {0, -0.6f, 0.8f},
                                    {0, 0, -1}, {0.8f, 0.6f, 0}, {0, 0.6f, 0.8f}};
        for (int i = 0; i < 6; ++i) {
            TurbidLeafAreaSample r;
            r.sample_id = 100 + i;
            for (int j = 0; j < 3; ++j) {
                r.position[j] = where[i][j];
                r.normal[j] = facing[i][j];
            }
            r.weight = 0.1f;
            records.push_back(r);
        }
        owner_offsets = {0, 3, 6};
        samples_ = std::make_unique<Buffer>(*context_, records.size() * sizeof(TurbidLeafAreaSample),
                                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHost);
        samples_->upload(records.data(), records.size() * sizeof(TurbidLeafAreaSample));
        offsets_ = std::make_unique<Buffer>(*context_, owner_offsets.size() * 8, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                            kHost);
        offsets_->upload(owner_offsets.data(), owner_offsets.size() * 8);

        // Owner 0 sees its own medium; owner 1 its own, then owner 0's.
        expansion.owners.owner_medium_ids = {0, 1};
        expansion.owners.owner_instance_ids = {1, 2};
        expansion.owners.owner_active_offsets = {0, 1, 3};
        expansion.owners.owner_active_medium_ids = {0, 1, 0};
        expansion.owners.owner_active_instance_ids = {1, 2, 1};
        expansion.owners.expanded_total = 3 * 1 + 3 * 2;
        expansion.medium_reflectance = {0.3f, 0.25f};
        expansion.medium_back_reflectance = {0.28f, 0.25f};
        expansion.medium_transmittance = {0.2f, 0.15f};
        expansion.medium_optics_given = {1, 1};

        request.n = 6;
        request.m = 2;
        request.sun = {300.0f};
        request.sky = {20.0f};
        request.n_bands = 1;
        request.rays_per_sample = 6;
        request.max_depth = 4;
        request.sun_direction[0] = 0.5f;
        request.sun_direction[2] = 0.8f;
    }

    // The host-fed run of the same samples, with the host expansion's per-sample lists.
    TurbidLeafRrtResult host_run() { return scene_->run_turbid_stage_leaf_rrt(host_request()); }

    TurbidLeafRrtRequest host_request() {
        positions.clear();
        normals.clear();
        for (const TurbidLeafAreaSample& r : records) {
            positions.insert(positions.end(), r.position, r.position + 3);
            normals.insert(normals.end(), r.normal, r.normal + 3);
        }
        medium_ids = {0, 0, 0, 1, 1, 1};
        instance_ids = {1, 1, 1, 2, 2, 2};
        active_offsets = {0, 1, 2, 3, 5, 7, 9};
        active_media = {0, 0, 0, 1, 0, 1, 0, 1, 0};
        active_instances = {1, 1, 1, 2, 1, 2, 1, 2, 1};
        TurbidLeafRrtRequest t;
        t.samples.positions = positions.data();
        t.samples.normals = normals.data();
        t.samples.medium_ids = medium_ids.data();
        t.samples.instance_ids = instance_ids.data();
        t.samples.active_offsets = active_offsets.data();
        t.samples.active_medium_ids = active_media.data();
        t.samples.active_instance_ids = active_instances.data();
        t.n_samples = 6;
        t.n_active = 9;
        t.n_bands = 1;
        t.rays_per_sample = request.rays_per_sample;
        t.max_depth = request.max_depth;
        t.sun_irradiance = request.sun;
        t.sky_diffuse_radiance = request.sky;
        t.medium_reflectance = expansion.medium_reflectance;
        t.medium_back_reflectance = expansion.medium_back_reflectance;
        t.medium_transmittance = expansion.medium_transmittance;
        t.medium_optics_given = expansion.medium_optics_given;
        std::copy(request.sun_direction, request.sun_direction + 3, t.sun_direction);
        return t;
    }

    std::unique_ptr<Buffer> device_floats(const std::vector<float>& values) {
        auto b = std::make_unique<Buffer>(*context_, 4 * values.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                          VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHost);
        b->upload(values.data(), 4 * values.size());
        return b;
    }

    TurbidLeafRrtResidentOutputs resident_run(TurbidRadiationBufferSet& set) {
        TurbidLeafRrtResidentOutputs out;
        return scene_->run_turbid_leaf_rrt(out, set, *samples_, *offsets_, expansion, request);
    }

    static std::vector<float> read(const Buffer* b, std::size_t n) {
        std::vector<float> v(n);
        b->download(v.data(), 4 * n, 0);
        return v;
    }

    static constexpr VkMemoryPropertyFlags kHost =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::unique_ptr<VulkanSceneManager> scene_;
    std::vector<TurbidLeafAreaSample> records;
    std::vector<std::uint64_t> owner_offsets;
    std::unique_ptr<Buffer> samples_, offsets_;
    TurbidActiveMediaExpansion expansion;
    TurbidLeafRrtResidentRequest request;
    std::vector<float> positions, normals;
    std::vector<std::int32_t> medium_ids, instance_ids, active_offsets, active_media, active_instances;
};

}  // namespace

// Seed 0 is the host run's streams: the five outputs agree value for value,
// and they are not trivially zero. Another seed traces other paths.
TEST_F(VulkanResidentLeafRrt, MatchesTheHostRunOnTheSameSamples) {
    const TurbidLeafRrtResult host = host_run();
    TurbidRadiationBufferSet set;
    const TurbidLeafRrtResidentOutputs out = resident_run(set);
    ASSERT_EQ(out.top, set.slots[7].get());
    ASSERT_EQ(out.sunlit_probability, set.slots[11].get());
    const std::vector<std::pair<const Buffer*, const std::vector<float>*>> pairs = {
        {out.top, &host.top}, {out.bottom, &host.bottom}, {out.direct_top, &host.direct_top},
        {out.direct_bottom, &host.direct_bottom}, {out.sunlit_probability, &host.sunlit_probability}};
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const std::vector<float>& expected = *pairs[p].second;
        ASSERT_EQ(expected.size(), 6u);
        const std::vector<float> got = read(pairs[p].first, expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << "output " << p << " sample " << i;
    }
    double lit = 0;
    for (float v : host.top) lit += v;
    EXPECT_GT(lit, 100.0);
    // The unpacked per-sample lists are the host expansion's.
    std::vector<std::int32_t> offsets(7), media(9), instances(9);
    set.slots[4]->download(offsets.data(), 4 * offsets.size(), 0);
    set.slots[5]->download(media.data(), 4 * media.size(), 0);
    set.slots[6]->download(instances.data(), 4 * instances.size(), 0);
    EXPECT_EQ(offsets, active_offsets);
    EXPECT_EQ(media, active_media);
    EXPECT_EQ(instances, active_instances);

    // A second run on the same set overwrites, never adds to, the outputs.
    resident_run(set);
    EXPECT_EQ(read(out.top, 6), read(set.slots[7].get(), 6));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(read(out.top, 6)[i], host.top[i]);
    request.seed = 12345;
    resident_run(set);
    EXPECT_NE(read(out.top, 6), host.top);
}

// A host-fed thermal run whose sources are device buffers and whose outputs
// stay on the device gives, value for value, the run with the same sources
// as host vectors; its outputs are cleared first, so a second run does not
// add to them. Missing or short buffers are refused before anything runs.
TEST_F(VulkanResidentLeafRrt, DeviceSourcesAndOutputsMatchTheHostVectors) {
    const std::size_t primitives = static_cast<std::size_t>(scene_->n_primitives());
    std::vector<float> temperatures(primitives), emissivities(primitives, 0.9f);
    for (std::size_t k = 0; k < primitives; ++k) temperatures[k] = 280.0f + 2.0f * static_cast<float>(k);
    const std::vector<float> radiance = {0.0f, 120.0f, 140.0f}, leaf_emissivity = {0.98f, 0.96f, 0.95f};
    TurbidLeafRrtRequest t = host_request();
    t.thermal_mode = true;
    t.sun_irradiance = {0.0f};
    t.instance_lw_radiance = radiance;
    t.instance_emissivity = leaf_emissivity;
    t.primitive_temperatures = temperatures;
    t.primitive_emissivities = emissivities;
    const TurbidLeafRrtResult host = scene_->run_turbid_stage_leaf_rrt(t);

    TurbidLeafRrtDeviceIo io;
    const auto lw = device_floats(radiance), eps = device_floats(leaf_emissivity);
    const auto temps = device_floats(temperatures), prim_eps = device_floats(emissivities);
    io.instance_lw_radiance = lw.get();
    io.instance_emissivity = eps.get();
    io.primitive_temperatures = temps.get();
    io.primitive_emissivities = prim_eps.get();
    std::vector<std::unique_ptr<Buffer>> outputs;
    for (std::size_t k = 0; k < io.outputs.size(); ++k) {
        outputs.push_back(device_floats(std::vector<float>(6, 1.0e6f)));  // stale values the run must clear
        io.outputs[k] = outputs.back().get();
    }
    TurbidLeafRrtRequest device = t;
    device.instance_lw_radiance.clear();
    device.instance_emissivity.clear();
    device.primitive_temperatures.clear();
    device.primitive_emissivities.clear();
    const std::vector<const std::vector<float>*> expected = {&host.top, &host.bottom, &host.direct_top,
                                                             &host.direct_bottom, &host.sunlit_probability};
    double absorbed = 0.0;
    for (float v : host.top) absorbed += v;
    EXPECT_GT(absorbed, 6 * 100.0);  // the warm ground and the leaves' own emission reach every sample
    // The second run takes its sample tables from the device as well.
    const TurbidLeafRrtSampleBuffers tables = upload_turbid_leaf_rrt_samples(*context_, device);
    for (int run = 0; run < 2; ++run) {
        if (run == 1) io.samples = &tables;
        scene_->run_turbid_stage_leaf_rrt(device, io);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const std::vector<float> got = read(io.outputs[k], 6);
            for (std::size_t i = 0; i < 6; ++i)
                EXPECT_FLOAT_EQ(got[i], (*expected[k])[i]) << "run " << run << " output " << k << " sample " << i;
        }
    }

    const auto short_buffer = device_floats({1.0f});
    const std::string sources = "Vulkan turbid leaf RRT device sources are too small";
    const std::string outs = "Vulkan turbid leaf RRT device outputs are missing or too small";
    const std::vector<std::pair<std::function<void(TurbidLeafRrtDeviceIo&)>, std::string>> refusals = {
        {[](TurbidLeafRrtDeviceIo& d) { d.instance_emissivity = nullptr; }, sources},
        {[&](TurbidLeafRrtDeviceIo& d) { d.instance_lw_radiance = short_buffer.get(); }, sources},
        {[&](TurbidLeafRrtDeviceIo& d) { d.primitive_temperatures = short_buffer.get(); }, sources},
        {[](TurbidLeafRrtDeviceIo& d) { d.outputs[4] = nullptr; }, outs},
        {[&](TurbidLeafRrtDeviceIo& d) { d.outputs[0] = short_buffer.get(); }, outs},
    };
    const std::vector<float> kept = read(io.outputs[1], 6);
    for (const auto& [change, message] : refusals) {
        TurbidLeafRrtDeviceIo bad = io;
        change(bad);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { scene_->run_turbid_stage_leaf_rrt(device, bad); }), message);
    }
    // Tables of other samples than the request's.
    TurbidLeafRrtRequest fewer = device;
    fewer.n_samples = 5;
    const TurbidLeafRrtSampleBuffers other = upload_turbid_leaf_rrt_samples(*context_, fewer);
    io.samples = &other;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { scene_->run_turbid_stage_leaf_rrt(device, io); }),
              "Vulkan turbid leaf RRT device sample tables are not the request's");
    EXPECT_EQ(read(io.outputs[1], 6), kept);
}

// Each refusal comes with its message before any slot of the caller's set grows.
TEST_F(VulkanResidentLeafRrt, RefusalsGrowNothing) {
    const std::vector<float> three(3, 1.0f), four(4, 1.0f);
    Buffer small(*context_, 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHost);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string message;
    };
    const std::string no_samples = "Vulkan turbid leaf RRT requires samples and owners";
    const std::string thermal = "Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity";
    const std::vector<Case> cases = {
        {"no samples", [&] { request.n = 0; }, no_samples},
        {"no owners", [&] { request.m = 0; }, no_samples},
        {"129 bands", [&] { request.n_bands = 129; }, "Vulkan turbid leaf RRT supports 1 to 128 bands"},
        {"no rays", [&] { request.rays_per_sample = 0; }, "Vulkan turbid leaf RRT rays_per_sample must be positive"},
        {"sky of two bands", [&] { request.sky = {1.0f, 2.0f}; }, "Vulkan turbid leaf RRT sun/sky arrays must match n_bands"},
        {"more bands than the scene",
         [&] {
             request.n_bands = 2;
             request.sun = request.sky = {1.0f, 1.0f};
             expansion.medium_reflectance = expansion.medium_back_reflectance = expansion.medium_transmittance = four;
         },
         "Vulkan resident turbid leaf RRT requires one wavelength per band"},
        {"optics of 3 with 2 bands",
         [&] {
             request.n_bands = 2;
             request.sun = request.sky = {1.0f, 1.0f};
             expansion.medium_reflectance = expansion.medium_back_reflectance = expansion.medium_transmittance = three;
         },
         "Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]"},
        {"zero sun direction", [&] { request.sun_direction[0] = request.sun_direction[2] = 0.0f; },
         "Vulkan turbid leaf RRT sun direction must be non-zero"},
        {"owner instance beyond the scene", [&] { expansion.owners.owner_instance_ids[1] = 3; },
         "Vulkan Turbid radiation owner instance is not resident"},
        {"owner material mapped to another medium", [&] { expansion.owners.owner_medium_ids[1] = 0; },
         "Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent"},
        {"owner on the ground, whose material has no medium", [&] { expansion.owners.owner_instance_ids[0] = 0; },
         "Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent"},
        {"thermal without instance values", [&] { request.thermal = true; }, thermal},
        {"thermal with k + 1 instance values",
         [&] {
             request.thermal = true;
             request.instance_lw_radiance = &four;
             request.instance_emissivity = &four;
         },
         thermal},
        {"thermal with small resident instance buffers",
         [&] {
             request.thermal = true;
             request.resident_instance_lw_radiance = &small;
             request.resident_instance_emissivity = &small;
         },
         "Vulkan resident instance longwave buffers are too small"},
        {"short resident primitive temperatures", [&] { request.resident_primitive_temperatures = &small; },
         "Vulkan resident primitive temperature and emissivity buffers must hold one value per primitive"},
        {"decreasing owner active offsets", [&] { expansion.owners.owner_active_offsets = {0, 4, 3}; },
         "Vulkan turbid leaf RRT owner active-medium lists are inconsistent"},
    };
    const TurbidActiveMediaExpansion kept_expansion = expansion;
    const TurbidLeafRrtResidentRequest kept_request = request;
    for (const Case& c : cases) {
        expansion = kept_expansion;
        request = kept_request;
        c.change();
        TurbidRadiationBufferSet set;
        EXPECT_EQ(message_of<std::exception>([&] { resident_run(set); }), c.message) << c.name;
        for (const auto& slot : set.slots) EXPECT_EQ(slot, nullptr) << c.name;
    }
    // The host instance values of exactly k each pass.
    expansion = kept_expansion;
    request = kept_request;
    TurbidRadiationBufferSet set;
    request.thermal = true;
    request.instance_lw_radiance = &three;
    request.instance_emissivity = &three;
    EXPECT_NE(resident_run(set).top, nullptr);

    // An unbuilt scene refuses first.
    VulkanSceneManager unbuilt(*context_, shader);
    TurbidLeafRrtResidentOutputs out;
    TurbidRadiationBufferSet none;
    request.n = 0;
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { unbuilt.run_turbid_leaf_rrt(out, none, *samples_, *offsets_, expansion, request); }),
              "Vulkan: build the scene before turbid leaf reverse transport");
}

// An expansion that understates its expanded count gets lists too short for
// its samples: the unpack cuts the offsets to the lists' end, so the
// transfer reads no entry past them, and the run completes. 30 samples per
// owner need 30 + 2 x 30 list entries, more than the smallest slot holds.
TEST_F(VulkanResidentLeafRrt, AnUnderstatedExpandedCountStaysInsideTheLists) {
    std::vector<TurbidLeafAreaSample> many;
    for (int owner = 0; owner < 2; ++owner)
        for (int i = 0; i < 30; ++i) many.push_back(records[3 * owner + i % 3]);
    const std::uint64_t offsets_of_many[3] = {0, 30, 60};
    Buffer samples(*context_, many.size() * sizeof(TurbidLeafAreaSample), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHost);
    samples.upload(many.data(), many.size() * sizeof(TurbidLeafAreaSample));
    Buffer owners(*context_, sizeof offsets_of_many, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHost);
    owners.upload(offsets_of_many, sizeof offsets_of_many);
    expansion.owners.expanded_total = 4;
    request.n = 60;
    request.rays_per_sample = 1;
    TurbidRadiationBufferSet set;
    TurbidLeafRrtResidentOutputs out;
    scene_->run_turbid_leaf_rrt(out, set, samples, owners, expansion, request);
    const std::size_t entries = set.slots[5]->size() / 4;
    ASSERT_LT(entries, 90u);
    std::vector<std::int32_t> offsets(61);
    set.slots[4]->download(offsets.data(), 4 * offsets.size(), 0);
    EXPECT_EQ(static_cast<std::size_t>(offsets[60]), entries);
    for (std::size_t s = 0; s < 60; ++s) EXPECT_LE(offsets[s], offsets[s + 1]);
    EXPECT_EQ(offsets[31] - offsets[30], 2);  // owner 1's lists, while they fit
}
