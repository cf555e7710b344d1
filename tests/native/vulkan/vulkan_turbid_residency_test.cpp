// The resident Turbid tables of a Vulkan scene: device copies that hold the
// pool's bytes, buffers refused before anything is made when the device
// cannot bind them, and the stage transaction commits, which share the
// stage's buffers, carry a state's spectra forward and change nothing when
// they fail.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/vulkan/buffer.h"
#include "backends/vulkan/context.h"
#include "backends/vulkan/turbid_residency.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"
#include "tests/native/vulkan/test_device.h"

namespace {

using namespace vorn;
using vorn::test::message_of;
using vulkan::VulkanTurbidDevice;
using vulkan::VulkanTurbidResidency;
using SharedBuffer = VulkanTurbidDevice::Buffer;

// Checks how domains and states reach the device tables of a residency, and what is left when a
// commit is refused or fails. The pattern is the same throughout: copy a registry, build or edit
// in the copy, then hand the copy to a commit, which publishes registry, buffers and counters
// together. Tests look at buffer identity, use counts and counters to see who holds what
// afterwards. This function is the sampler that the domain builds are given.
TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

// The context is made anew for each test, so a test may lower its limits without restoring them.
// Residencies and buffers are locals of the test bodies and go before the context does.
struct VulkanTurbidTables : ::testing::Test {
    std::unique_ptr<vulkan::VulkanContext> context;
    void SetUp() override {
        try {
            context = std::make_unique<vulkan::VulkanContext>(0, "");
        } catch (const std::exception& e) {
            VORN_NO_VULKAN_DEVICE(e.what());
        }
    }
    SharedBuffer buffer(std::size_t bytes) const { return VulkanTurbidDevice{context.get()}.allocate(bytes, "test"); }
};

template <class T>
std::vector<T> download(const SharedBuffer& b) {
    // The size of b must be a multiple of sizeof(T), as the download writes all of its bytes into
    // host.
    std::vector<T> host(b->size() / sizeof(T));
    b->download(host.data(), b->size());
    return host;
}

// Builds the requested domain in a copy of the registry and commits the copy with all of its
// domain ids. The returned id is the key into both r.registry and r.domains.
std::uint64_t add(VulkanTurbidResidency& r, test::CubeDomain& request) {
    TurbidDomainRegistry staged = r.registry;
    const std::uint64_t id = build_turbid_domain(staged, request.view, &sample).domain_id;
    commit_turbid_domains(r, staged, turbid_domain_ids(staged));
    return id;
}

TEST_F(VulkanTurbidTables, DeviceCopiesHoldThePoolsBytes) {
    VulkanTurbidResidency r(*context);
    test::CubeDomain a{24, 3};
    const std::uint64_t id = add(r, a);
    const TurbidSamplePool& pool = find_turbid_domain(r.registry, id).sample_pool;
    const auto& e = r.domains.at(id);
    const std::vector<TurbidLeafAreaSample> samples = download<TurbidLeafAreaSample>(e.samples);
    // Fatal on a mismatch, because the memcmp below takes its length from the downloaded vector
    // and would otherwise read past a shorter pool.
    ASSERT_EQ(samples.size(), pool.samples.size());
    EXPECT_EQ(std::memcmp(samples.data(), pool.samples.data(), samples.size() * sizeof(TurbidLeafAreaSample)), 0);
    EXPECT_EQ(download<std::uint64_t>(e.owner_offsets), pool.owner_offsets);
    // Storage and transfer both ways, host-visible and coherent.
    EXPECT_TRUE(e.samples->mapped());
    EXPECT_TRUE(e.samples->memory_flags() & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// A buffer longer than one storage binding can address is refused before
// the commit makes anything, with the device's own limit in the message;
// one at the limit is made.
TEST_F(VulkanTurbidTables, BuffersTheDeviceCannotBindAreRefusedFirst) {
    // The domain is only built into the staged copy here, so its buffer size is known before any
    // commit is tried.
    VulkanTurbidResidency r(*context);
    test::CubeDomain a{24, 3};
    TurbidDomainRegistry staged = r.registry;
    const std::uint64_t id = build_turbid_domain(staged, a.view, &sample).domain_id;
    const std::uint64_t sample_bytes =
        find_turbid_domain(staged, id).sample_pool.samples.size() * sizeof(TurbidLeafAreaSample);
    ASSERT_GT(context->limits.max_storage_buffer_range, sample_bytes);  // the device's own limit would take it
    // One byte too small for the sample buffer, which is the nearest limit that must be refused.
    context->limits.max_storage_buffer_range = sample_bytes - 1;
    const std::string refused = message_of<std::length_error>(
        [&] { commit_turbid_domains(r, staged, turbid_domain_ids(staged)); });
    EXPECT_EQ(refused, "Vulkan: persistent Turbid sample buffer needs a storage buffer of " +
                           std::to_string(sample_bytes) +
                           " bytes, more than the device's maxStorageBufferRange of " +
                           std::to_string(sample_bytes - 1) + " bytes");
    // The refusal leaves no trace: no entry, no registered domain, and no count of an allocation
    // or commit.
    EXPECT_TRUE(r.domains.empty());
    EXPECT_TRUE(r.registry.domain_index.empty());
    EXPECT_EQ(r.counters.allocation_count, 0u);
    EXPECT_EQ(r.counters.commit_count, 0u);

    // The same staged registry is committed again, now with a limit equal to the buffer size. The
    // refused commit must therefore have left it usable.
    context->limits.max_storage_buffer_range = sample_bytes;
    commit_turbid_domains(r, staged, turbid_domain_ids(staged));
    EXPECT_EQ(r.domains.size(), 1u);

    // A state's 32 slots of n floats, likewise.
    const TurbidDomain& domain = find_turbid_domain(r.registry, id);
    const std::size_t n = domain.sample_pool.samples.size();
    TurbidStateValues v;
    // Each vector of the state holds one value per sample, so all of them are sized by n.
    v.p_sun.assign(n, 0.5f);
    for (auto* side : {&v.sunlit, &v.shaded}) {
        for (auto& f : side->fields) f.assign(n, 1.0f);
        side->converged.assign(n, 1);
    }
    TurbidStateRegistry states = r.states;
    build_turbid_state(states, domain, std::move(v));
    // The state buffer takes 32 slots x n samples x 4 bytes = 128n bytes, so this limit is again
    // one byte short.
    context->limits.max_storage_buffer_range = 128 * n - 1;
    EXPECT_NE(message_of<std::length_error>([&] { commit_turbid_states(r, states); })
                  .find("persistent Turbid state buffer needs a storage buffer of " + std::to_string(128 * n)),
              std::string::npos);
    EXPECT_TRUE(r.state_buffers.empty());
    EXPECT_EQ(r.state_counters.allocation_count, 0u);
    context->limits.max_storage_buffer_range = 128 * n;
    commit_turbid_states(r, states);
    EXPECT_EQ(r.state_buffers.size(), 1u);
}

// A resident domain with a host state, and staged copies of the state
// registry holding a device-computed successor of that state.
struct DeviceStateFixture {
    VulkanTurbidResidency r;
    test::CubeDomain request{8, 3};
    std::uint64_t domain_id = 0;
    TurbidStateToken host_token;

    // The domain has to be committed first, since the state is built from the resident domain and
    // its sample count. The host state is then committed too, so every test starts with one entry
    // in the state table.
    explicit DeviceStateFixture(vulkan::VulkanContext& context) : r(context) {
        domain_id = add(r, request);
        const TurbidDomain& domain = find_turbid_domain(r.registry, domain_id);
        TurbidStateValues v;
        const std::size_t count = domain.sample_pool.samples.size();
        v.p_sun.assign(count, 0.5f);
        for (auto* side : {&v.sunlit, &v.shaded}) {
            for (auto& f : side->fields) f.assign(count, 1.0f);
            side->converged.assign(count, 1);
        }
        TurbidStateRegistry staged = r.states;
        host_token = build_turbid_state(staged, domain, std::move(v));
        commit_turbid_states(r, staged);
    }

    // The state as a stage would leave it: device-held, next revision.
    TurbidStateRegistry successor(TurbidStage stage, TurbidStateToken& token) const {
        TurbidStateRegistry staged = r.states;
        TurbidState& s = staged.states.at(host_token.state_id);
        s.device_authoritative = 1;
        s.token.stage = static_cast<std::uint8_t>(stage);
        s.token.state_revision += 1;
        token = s.token;
        return staged;
    }
    // Reads the count from the committed registry, so it follows the resident domain.
    std::size_t n() const { return find_turbid_domain(r.registry, domain_id).sample_pool.samples.size(); }
};

TEST_F(VulkanTurbidTables, TransactionsShareTheStagesBuffersAndCarryTheSpectra) {
    DeviceStateFixture f(*context);
    const std::size_t n = f.n();
    TurbidStateToken token;
    TurbidStateRegistry staged = f.successor(TurbidStage::radiation, token);
    // Sizes per sample are 128 bytes of state values, 4 bytes of convergence flags, and 12 bytes
    // per band for each spectrum, here with 2 bands.
    SharedBuffer values = buffer(128 * n), flags = buffer(4 * n), direct = buffer(12 * n * 2),
                 diffuse = buffer(12 * n * 2);
    vulkan::commit_turbid_radiation_state(f.r, staged, token, values, flags, direct, diffuse, 2);
    // Shared, not taken: the transaction and the table hold the same buffers.
    ASSERT_TRUE(values && flags && direct && diffuse);
    const auto& e = f.r.state_buffers.at(token.state_id);
    EXPECT_EQ(e.values, values);
    EXPECT_EQ(e.direct_spectrum, direct);
    EXPECT_EQ(e.band_count, 2);
    EXPECT_EQ(e.state_revision, token.state_revision);
    // The host commit was the first generation, so this one is the second.
    EXPECT_EQ(e.buffer_generation_id, 2u);
    EXPECT_EQ(f.r.states.states.at(token.state_id).token.stage, 1);
    // The host state's two buffers went; four "came" without being made here.
    EXPECT_EQ(f.r.state_counters.free_count, 2u);
    EXPECT_EQ(f.r.state_counters.allocation_count, 2u + 4u);
    EXPECT_EQ(f.r.state_counters.device_reduction_count, 1u);

    // Energy balance replaces state and convergence and keeps the spectra.
    staged = f.successor(TurbidStage::energy_balance, token);
    SharedBuffer values2 = buffer(128 * n), flags2 = buffer(4 * n);
    vulkan::commit_static_physiology_state(f.r, staged, token, values2, flags2);
    const auto& p = f.r.state_buffers.at(token.state_id);
    EXPECT_EQ(p.values, values2);
    EXPECT_EQ(p.direct_spectrum, direct);
    EXPECT_EQ(p.diffuse_spectrum, diffuse);
    EXPECT_EQ(p.band_count, 2);
    // Two more buffers were replaced, 2 + 2 = 4, and two more came in, 6 + 2 = 8. The carried
    // spectra enter neither count.
    EXPECT_EQ(f.r.state_counters.free_count, 4u);
    EXPECT_EQ(f.r.state_counters.allocation_count, 8u);
    EXPECT_EQ(f.r.state_counters.generation_count, 3u);
    // Only the transaction still holds the replaced buffers.
    EXPECT_EQ(values.use_count(), 1);
    // One reference is the local variable and the other the new table entry. A third would mean
    // that the replaced entry was still alive.
    EXPECT_EQ(direct.use_count(), 2);
}

// A state entry that a host commit replaces, or a domain commit prunes,
// counts its state and convergence buffers as freed; its spectra go
// uncounted.
TEST_F(VulkanTurbidTables, DroppedStatesCountOnlyTheirStateBuffers) {
    // Both ways of losing an entry start from the same device-held radiation state, made afresh
    // for each pass.
    for (bool prune : {false, true}) {
        DeviceStateFixture f(*context);
        const std::size_t n = f.n();
        TurbidStateToken token;
        TurbidStateRegistry staged = f.successor(TurbidStage::radiation, token);
        SharedBuffer direct = buffer(12 * n), diffuse = buffer(12 * n);
        // The state and flag buffers are passed as temporaries, so only the residency keeps them.
        // The spectra stay in locals so that their use counts can be checked after the drop.
        vulkan::commit_turbid_radiation_state(f.r, staged, token, buffer(128 * n), buffer(4 * n), direct, diffuse, 1);
        const std::uint64_t freed = f.r.state_counters.free_count;
        if (prune) {
            // Moved to new samples: the domain's state goes with them.
            TurbidDomainRegistry domains = f.r.registry;
            // Vertices and component bounds move by the same half unit, so that the mesh and its
            // bounds still agree when the domain is built again.
            for (float& c : f.request.mesh.vertices) c += 0.5f;
            f.request.component.bounds_min = {0.5f, 0.5f, 0.5f};
            f.request.component.bounds_max = {1.5f, 1.5f, 1.5f};
            build_turbid_domain(domains, f.request.view, &sample);
            commit_turbid_domains(f.r, domains, turbid_domain_ids(domains));
            EXPECT_TRUE(f.r.state_buffers.empty());
        } else {
            TurbidStateRegistry states = f.r.states;
            TurbidStateValues v;
            v.p_sun.assign(n, 0.25f);
            for (auto* side : {&v.sunlit, &v.shaded}) {
                for (auto& field : side->fields) field.assign(n, 2.0f);
                side->converged.assign(n, 1);
            }
            // A new host state for the same domain, with values that differ from those of the
            // fixture. The commit is expected to leave one entry, not two.
            build_turbid_state(states, find_turbid_domain(f.r.registry, f.domain_id), std::move(v));
            commit_turbid_states(f.r, states);
            EXPECT_EQ(f.r.state_buffers.size(), 1u);
            // Reached through begin() because the token of the new state is not kept. A host state
            // brings no spectra, so the old ones must not be carried into it.
            EXPECT_FALSE(f.r.state_buffers.begin()->second.direct_spectrum);
        }
        // Two for the values and the flags. Counting the two spectra as well would give freed + 4.
        EXPECT_EQ(f.r.state_counters.free_count, freed + 2) << (prune ? "pruned" : "replaced");
        EXPECT_EQ(direct.use_count(), 1);  // released all the same
    }
}

TEST_F(VulkanTurbidTables, AnEnergyBalanceStateWithoutAnEntryHasNoSpectra) {
    DeviceStateFixture f(*context);
    // Drop the host state's entry: the physiology commit starts a new one.
    TurbidStateToken token;
    TurbidStateRegistry staged = f.successor(TurbidStage::energy_balance, token);
    // Only the buffer entry goes. The state stays registered in r.states and in the staged copy,
    // so the commit finds the state but no earlier spectra to carry forward.
    f.r.state_buffers.erase(f.host_token.state_id);
    const std::size_t n = f.n();
    vulkan::commit_static_physiology_state(f.r, staged, token, buffer(128 * n), buffer(4 * n));
    const auto& e = f.r.state_buffers.at(token.state_id);
    EXPECT_FALSE(e.direct_spectrum || e.diffuse_spectrum);
    // A band count of 0 goes with the absent spectra.
    EXPECT_EQ(e.band_count, 0);
}

TEST_F(VulkanTurbidTables, AFailedTransactionChangesNothing) {
    DeviceStateFixture f(*context);
    const std::size_t n = f.n();
    const TurbidStateCounters before = f.r.state_counters;
    // Holding a reference keeps the host buffer alive, so the pointer comparison at the end cannot
    // match a new buffer at a reused address.
    const SharedBuffer host_values = f.r.state_buffers.at(f.host_token.state_id).values;
    SharedBuffer values = buffer(128 * n), flags = buffer(4 * n), direct = buffer(24), diffuse = buffer(24);
    TurbidStateToken token;

    TurbidStateRegistry staged = f.successor(TurbidStage::radiation, token);
    f.r.armed_failure = "state_table_stage";  // the checks come before any label
    // A band count of 0 is refused although all four buffers are given.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  vulkan::commit_turbid_radiation_state(f.r, staged, token, values, flags, direct, diffuse, 0);
              }),
              "invalid staged Vulkan device radiation state");
    // The stage is what is wrong here: the staged state is a radiation state, while this commit
    // takes an energy-balance one. The same two buffers get past the checks in the loop below.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { vulkan::commit_static_physiology_state(f.r, staged, token, values, flags); }),
              "invalid staged Vulkan device physiology/energy-balance state");
    // The band count is valid this time, but the flags buffer is null.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  vulkan::commit_turbid_radiation_state(f.r, staged, token, values, nullptr, direct, diffuse, 1);
              }),
              "invalid staged Vulkan device radiation state");
    // The armed label is still set, which shows that none of the three refusals got as far as an
    // injection point.
    EXPECT_EQ(f.r.armed_failure, "state_table_stage");
    // Four labels with two kinds of commit give eight failures. Each has to find the state as the
    // fixture left it, or the later ones would not start from the same revision.
    for (const char* label : {"derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"}) {
        for (TurbidStage stage : {TurbidStage::radiation, TurbidStage::energy_balance}) {
            staged = f.successor(stage, token);
            // A failure fires once and clears the label, as checked below, so it is armed again
            // for each attempt.
            f.r.armed_failure = label;
            const std::string message = message_of<std::runtime_error>([&] {
                if (stage == TurbidStage::radiation)
                    vulkan::commit_turbid_radiation_state(f.r, staged, token, values, flags, direct, diffuse, 1);
                else
                    vulkan::commit_static_physiology_state(f.r, staged, token, values, flags);
            });
            EXPECT_EQ(message, std::string("Injected Vulkan Turbid commit failure: ") + label);
            EXPECT_TRUE(f.r.armed_failure.empty());
        }
    }
    EXPECT_EQ(values.use_count(), 1);  // still the caller's alone
    // After all the failures the table still holds the host state's own buffer, and the registered
    // stage is still 0.
    EXPECT_EQ(f.r.state_buffers.at(f.host_token.state_id).values, host_values);
    EXPECT_EQ(f.r.states.states.at(f.host_token.state_id).token.stage, 0);
    EXPECT_EQ(f.r.state_counters.commit_count, before.commit_count);
    EXPECT_EQ(f.r.state_counters.allocation_count, before.allocation_count);
    EXPECT_EQ(f.r.state_counters.free_count, before.free_count);
    EXPECT_EQ(f.r.state_counters.device_reduction_count, before.device_reduction_count);
    // The next attempt goes through.
    staged = f.successor(TurbidStage::radiation, token);
    // Uses the very buffers of the failed attempts, which the caller still owns, and a fresh
    // staged copy.
    vulkan::commit_turbid_radiation_state(f.r, staged, token, values, flags, direct, diffuse, 1);
    EXPECT_EQ(f.r.state_buffers.at(token.state_id).band_count, 1);
}

// The readback of single values reads the resident image at the slots of
// the requested fields; a registered state without buffers is refused.
TEST_F(VulkanTurbidTables, SampleReadbacksReadTheStoredSlots) {
    DeviceStateFixture f(*context);
    const std::size_t n = f.n();
    // Every float of the image is its own index, so a value read back tells which slot and sample
    // it came from.
    std::vector<float> image(32 * n);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i);
    // Written straight into the resident buffer, past any commit. The host state was built with
    // 0.5 and 1.0, so the expected values can only come from the device.
    f.r.state_buffers.at(f.host_token.state_id).values->upload(image.data(), 4 * image.size());
    const std::uint8_t an = 7;
    // The samples are asked for last first, and the results must follow the order of the request,
    // not that of the buffer.
    const TurbidStateSampleValues v = vulkan::download_turbid_state_samples(f.r, f.host_token, {n - 1, 0}, {an});
    EXPECT_EQ(v.p_sun, (std::vector<float>{image[n - 1], image[0]}));
    // Slot 0 holds p_sun, sunlit fields start at slot 1 and shaded ones at slot 16. Field 7 is
    // therefore in slots 8 and 23, and sample i of a slot is at slot * n + i.
    EXPECT_EQ(v.sunlit[0], (std::vector<float>{image[(1 + an) * n + n - 1], image[(1 + an) * n]}));
    EXPECT_EQ(v.shaded[0], (std::vector<float>{image[(16 + an) * n + n - 1], image[(16 + an) * n]}));
    // With no samples requested there is still one vector for each requested field, each of them
    // empty.
    const TurbidStateSampleValues none = vulkan::download_turbid_state_samples(f.r, f.host_token, {}, {an, 2});
    EXPECT_TRUE(none.p_sun.empty());
    ASSERT_EQ(none.sunlit.size(), 2u);
    EXPECT_TRUE(none.sunlit[1].empty());
    // The state remains registered, so the token still names a known state and the missing buffer
    // is what gets refused.
    f.r.state_buffers.erase(f.host_token.state_id);
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { vulkan::download_turbid_state_samples(f.r, f.host_token, {0}, {an}); }),
              "Resident Vulkan TurbidState has no device buffer. No fallback was performed.");
}

}  // namespace
