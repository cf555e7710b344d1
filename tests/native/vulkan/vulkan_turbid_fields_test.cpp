// Resident Turbid fields gathered for one thermal or fluorescence backward
// image: the fields of the run's kind, checked against its bands and
// resident sources, several merged with each field's bins and spectra at the
// offsets of its cells and no scene instance in two fields; and a lookup in
// a field whose buffers are gone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <memory>
#include <numeric>
#include <vector>

#include "backends/vulkan/context.h"
#include "backends/vulkan/turbid_field_residency.h"
#include "backends/vulkan/turbid_observation_fields.h"
#include "core/capabilities/scene/scene_content.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/field_build.h"
#include "core/turbid/field_source.h"
#include "core/turbid/relation_coverage.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"
#include "tests/native/vulkan/test_device.h"

namespace {

using namespace vorn;
using vulkan::ResidentFieldEntry;
using vulkan::VulkanTurbidDevice;
using vorn::test::message_of;

TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

struct VulkanResidentFields : ::testing::Test {
    std::unique_ptr<vulkan::VulkanContext> context;
    void SetUp() override {
        try {
            context = std::make_unique<vulkan::VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
    }
    // A buffer of `n` floats first, first + 1, ...
    VulkanTurbidDevice::Buffer floats(std::size_t n, float first) const {
        std::vector<float> v(n);
        std::iota(v.begin(), v.end(), first);
        VulkanTurbidDevice::Buffer b = VulkanTurbidDevice{context.get()}.allocate(n * sizeof(float), "test");
        if (n != 0) b->upload(v.data(), n * sizeof(float));
        return b;
    }
    std::vector<float> read(const VulkanTurbidDevice::Buffer& b) const {
        std::vector<float> v(b->size() / sizeof(float));
        b->download(v.data(), b->size());
        return v;
    }
};

TEST_F(VulkanResidentFields, BinsAndSpectraLandAtTheOffsetsOfTheirCells) {
    constexpr std::int32_t kBands = 3;
    const std::size_t bin_floats = 32 * 8, source_floats = 32 * kBands;  // per cell
    ResidentFieldEntry a, b, merged;
    a.cell_count = 10;
    b.cell_count = 5;
    a.bins = floats(10 * bin_floats, 0);
    b.bins = floats(5 * bin_floats, 1e6f);
    a.front_source = floats(10 * source_floats, 0);
    b.front_source = floats(5 * source_floats, 2e6f);
    a.back_source = floats(10 * source_floats, 0.5f);
    b.back_source = floats(5 * source_floats, 3e6f);
    merged.bins = floats(15 * bin_floats, -1);
    merged.front_source = floats(15 * source_floats, -1);
    merged.back_source = floats(15 * source_floats, -1);
    context->submit_immediate([&](VkCommandBuffer cmd) {
        vulkan::record_observation_merge(cmd, {&a, &b}, {0, 10}, merged, kBands);
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    // The second field's bins start at byte 10,240 and its spectra at
    // 1,280 x bands bytes, each a copy of the whole block.
    const std::vector<float> bins = read(merged.bins), front = read(merged.front_source),
                             back = read(merged.back_source);
    EXPECT_EQ(10 * bin_floats * sizeof(float), 10240u);
    EXPECT_EQ(10 * source_floats * sizeof(float), 1280u * kBands);
    for (std::size_t i = 0; i < 10 * bin_floats; ++i) ASSERT_EQ(bins[i], static_cast<float>(i)) << i;
    for (std::size_t i = 0; i < 5 * bin_floats; ++i) ASSERT_EQ(bins[10 * bin_floats + i], 1e6f + i) << i;
    for (std::size_t i = 0; i < 10 * source_floats; ++i) {
        ASSERT_EQ(front[i], static_cast<float>(i));
        ASSERT_EQ(back[i], 0.5f + static_cast<float>(i));
    }
    for (std::size_t i = 0; i < 5 * source_floats; ++i) {
        ASSERT_EQ(front[10 * source_floats + i], 2e6f + i) << i;
        ASSERT_EQ(back[10 * source_floats + i], 3e6f + i) << i;
    }
}

// Two cube domains of one instance each, each with a state of varied
// temperatures and a thermal field of two bands, all resident in a scene of
// two instances.
struct TwoThermalFields {
    vulkan::VulkanTurbidResidency r;
    test::CubeDomain a{64, 5}, b{64, 50};
    std::vector<std::uint64_t> field_ids;

    explicit TwoThermalFields(vulkan::VulkanContext& context) : r(context) {
        b.view.domain_key = 2;
        TurbidDomainRegistry domains = r.registry;
        const std::uint64_t ids[2] = {build_turbid_domain(domains, a.view, &sample).domain_id,
                                      build_turbid_domain(domains, b.view, &sample).domain_id};
        synthesize_turbid_relations(domains);
        commit_turbid_domains(r, domains, turbid_domain_ids(domains));
        TurbidStateRegistry states = r.states;
        std::vector<TurbidStateToken> tokens;
        for (std::uint64_t id : ids) {
            const TurbidDomain& domain = find_turbid_domain(r.registry, id);
            tokens.push_back(build_turbid_state(states, domain, test::varied_turbid_state_values(domain.sample_pool.samples.size())));
        }
        commit_turbid_states(r, states);
        TurbidFieldRegistry fields = r.fields;
        for (const TurbidStateToken& token : tokens) {
            const std::uint64_t id = build_turbid_field(fields, r.registry, r.states, token, {}, std::uint64_t{1} << 40,
                                                        "vulkan.slang.pending")
                                         .field_id;
            attach_turbid_thermal_source(fields, id, r.registry, r.states, {8000.0f, 10000.0f}, {0.98f});
            field_ids.push_back(id);
        }
        vulkan::commit_turbid_field(r, fields, 2,
                                    {test::built_shader("turbid_field_assemble.spv"),
                                     test::built_shader("turbid_observation_source.spv")});
    }
    const ResidentFieldEntry& entry(std::size_t k) const { return r.field_buffers.at(field_ids[k]); }
};

TEST_F(VulkanResidentFields, TheFieldsOfTheRunsKindAreMergedForTheRun) {
    TwoThermalFields t(*context);
    using vulkan::collect_turbid_observation_fields;
    // Reflective runs see no field; fluorescence runs no thermal one.
    EXPECT_FALSE(collect_turbid_observation_fields(t.r, scene::kRadianceReflective, 2, 2).has_value());
    EXPECT_FALSE(collect_turbid_observation_fields(t.r, scene::kRadianceFluorescenceOnly, 2, 2).has_value());
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  collect_turbid_observation_fields(t.r, scene::kRadianceThermal, 3, 2);
              }),
              "Passive Turbid observation bands do not match the sensor. No fallback was performed.");

    const std::optional<ResidentFieldEntry> m = collect_turbid_observation_fields(t.r, scene::kRadianceThermal, 2, 2);
    ASSERT_TRUE(m.has_value());
    const ResidentFieldEntry &a = t.entry(0), &b = t.entry(1);
    EXPECT_EQ(m->cell_count, a.cell_count + b.cell_count);
    EXPECT_EQ(m->owner_count, 2);
    EXPECT_EQ(m->band_count, 2);
    std::vector<std::int32_t> map(2);
    m->instance_map->download(map.data(), sizeof(std::int32_t) * 2);
    EXPECT_EQ(map, (std::vector<std::int32_t>{0, 1}));
    // Field b's bins and spectra follow field a's cells.
    const std::vector<float> bins = read(m->bins), front = read(m->front_source), ba = read(a.bins),
                             bb = read(b.bins), fb = read(b.front_source);
    const std::size_t cells_a = static_cast<std::size_t>(a.cell_count);
    for (std::size_t i = 0; i < cells_a * 256; ++i) ASSERT_EQ(bins[i], ba[i]) << i;
    for (std::size_t i = 0; i < static_cast<std::size_t>(b.cell_count) * 256; ++i)
        ASSERT_EQ(bins[cells_a * 256 + i], bb[i]) << i;
    for (std::size_t i = 0; i < static_cast<std::size_t>(b.cell_count) * 64; ++i)
        ASSERT_EQ(front[cells_a * 64 + i], fb[i]) << i;
    std::vector<DeviceTurbidFieldCell> cells(static_cast<std::size_t>(m->cell_count));
    m->cells->download(cells.data(), cells.size() * sizeof(DeviceTurbidFieldCell));
    EXPECT_EQ(cells[cells_a].parent_index, -1);  // field b's root
    EXPECT_EQ(cells[cells_a].owner_index, 1u);

    // An instance both fields claim, and a field without its sources.
    const std::int32_t both[2] = {0, -1};
    t.r.field_buffers.at(t.field_ids[1]).instance_map->upload(both, sizeof both);
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  collect_turbid_observation_fields(t.r, scene::kRadianceThermal, 2, 2);
              }),
              "A backend instance belongs to multiple resident Turbid observation domains");
    t.r.field_buffers.at(t.field_ids[1]).back_source.reset();
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  collect_turbid_observation_fields(t.r, scene::kRadianceThermal, 2, 2);
              }),
              "Passive Turbid observation field is not resident. No fallback was performed.");
}

TEST_F(VulkanResidentFields, MoreCellsThanFloatOffsetsAddressAreRefusedBeforeAnyMerge) {
    // Owner bounds carry cell indices as float32, exact up to 2^24.
    TwoThermalFields t(*context);
    t.r.field_buffers.at(t.field_ids[0]).cell_count = 1 << 23;
    t.r.field_buffers.at(t.field_ids[1]).cell_count = (1 << 23) + 1;
    EXPECT_EQ(message_of<std::overflow_error>([&] {
                  collect_turbid_observation_fields(t.r, scene::kRadianceThermal, 2, 2);
              }),
              "Resident Turbid observation fields hold 16777217 cells; device cell offsets address at most 16777216. "
              "No fallback was performed.");
}

// One cube domain whose samples split under a leaf cap of 8, and a state
// over it, resident in a scene without instances.
struct SplitField {
    vulkan::VulkanTurbidResidency r;
    test::CubeDomain cube{64, 5};
    TurbidStateToken token;

    explicit SplitField(vulkan::VulkanContext& context) : r(context) {
        cube.view.sampling.max_samples_per_leaf_cell = 8;
        TurbidDomainRegistry domains = r.registry;
        const std::uint64_t id = build_turbid_domain(domains, cube.view, &sample).domain_id;
        synthesize_turbid_relations(domains);
        commit_turbid_domains(r, domains, turbid_domain_ids(domains));
        TurbidStateRegistry states = r.states;
        const TurbidDomain& domain = find_turbid_domain(r.registry, id);
        token = build_turbid_state(states, domain, test::varied_turbid_state_values(domain.sample_pool.samples.size()));
        commit_turbid_states(r, states);
    }
    std::uint64_t samples() const {
        return find_turbid_domain(r.registry, token.domain_id).sample_pool.samples.size();
    }
    // The field built and committed under `budget`.
    const TurbidField& commit(std::uint64_t budget) {
        TurbidFieldRegistry fields = r.fields;
        const std::uint64_t id =
            build_turbid_field(fields, r.registry, r.states, token, {}, budget, "vulkan.slang.pending").field_id;
        vulkan::commit_turbid_field(r, fields, 0,
                                    {test::built_shader("turbid_field_assemble.spv"),
                                     test::built_shader("turbid_observation_source.spv")});
        return r.fields.fields.at(id);
    }
};

TEST_F(VulkanResidentFields, ACapacityPastWhatTheDeviceBindsIsCutToWhatItBinds) {
    SplitField f(*context);
    const std::uint64_t big = std::uint64_t{1} << 40, range = context->limits.max_storage_buffer_range;
    const TurbidField& planned = f.commit(big);
    const std::uint64_t cells = planned.cells.size();
    ASSERT_GT(cells, 1u);
    // Ten cells per sample beside the root, 32 bytes of the owner's bounds.
    EXPECT_EQ(planned.resident_bytes, (1 + 10 * f.samples()) * 1048 + 32);

    // A device whose bin buffers bind the tree and no more: the capacity is
    // what it binds, not what the budget holds.
    context->limits.max_storage_buffer_range = 1024 * cells;
    const TurbidField& cut = f.commit(big + 1);
    EXPECT_EQ(cut.cells.size(), cells);
    EXPECT_EQ(cut.resident_bytes, cells * 1048 + 32);
    // One cell less: the tree is refused naming the limit, and nothing changes.
    context->limits.max_storage_buffer_range = 1024 * cells - 1;
    const TurbidFieldCounters before = f.r.field_counters;
    EXPECT_EQ(message_of<std::length_error>([&] { f.commit(big + 2); }),
              "Vulkan Turbid field topology of " + std::to_string(cells) + " cells is larger than the " +
                  std::to_string(cells - 1) + " cells whose buffers the device's maxStorageBufferRange of " +
                  std::to_string(1024 * cells - 1) + " bytes binds");
    EXPECT_EQ(f.r.fields.fields.begin()->second.memory_budget, big + 1);
    EXPECT_EQ(f.r.field_counters.commit_count, before.commit_count);
    EXPECT_EQ(f.r.field_counters.free_count - before.free_count,
              f.r.field_counters.allocation_count - before.allocation_count);
    context->limits.max_storage_buffer_range = range;
}

TEST_F(VulkanResidentFields, ALookupInAFieldWithoutBuffersIsRefusedAndNotCounted) {
    TwoThermalFields t(*context);
    const TurbidFieldToken token = t.r.fields.fields.at(t.field_ids[0]).token;
    const float p[3] = {0.5f, 0.5f, 0.5f}, n[3] = {1.0f, 0.2f, 0.1f};  // a bin many leaves fall in
    lookup_resident_turbid_field_bins(t.r, token, p, n, TurbidFieldChannel::source, nullptr);
    EXPECT_EQ(t.r.field_counters.device_lookup_count, 1u);
    t.r.field_buffers.erase(t.field_ids[0]);
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  lookup_resident_turbid_field_bins(t.r, token, p, n, TurbidFieldChannel::source, nullptr);
              }),
              "Resident Vulkan TurbidField has no device buffers. No fallback was performed.");
    EXPECT_EQ(t.r.field_counters.device_lookup_count, 1u);
}

}  // namespace
