// The resident domain table of a CUDA scene: device copies that hold the
// pool's bytes, unchanged domains that keep their buffers, dropped and
// replaced buffers freed and counted, and refused commits that change
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <stdexcept>
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/turbid_residency.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
namespace platform = optix::platform;
using optix::DeviceBuffer;
using vorn::test::message_of;

// Both hooks reset the emulated platform, so the live allocation counts the tests compare with
// plain numbers cover only the buffers of the running test, and nothing is carried into the next
// one.
struct TurbidResidentDomains : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

// Handed by address to build_turbid_domain as its sampler.
TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

// T must be the element type the buffer was filled with. The vector is sized by bytes / sizeof(T),
// rounded down, while the copy moves all b.bytes() bytes, so the buffer size has to be a multiple
// of sizeof(T).
template <class T>
std::vector<T> download(const DeviceBuffer& b) {
    std::vector<T> host(b.bytes() / sizeof(T));
    platform::copy_device_to_host(host.data(), b.get(), b.bytes(), "test download");
    return host;
}

// Goes the way a scene edit does: copy the registry, build into the copy, then commit the copy.
// The id list names every domain of the staged registry, not just the new one, so domains added
// earlier stay resident.
std::uint64_t add(optix::TurbidResidency& r, const test::CubeDomain& request) {
    TurbidDomainRegistry staged = r.registry;
    const std::uint64_t id = build_turbid_domain(staged, request.view, &sample).domain_id;
    optix::commit_turbid_domains(r, staged, turbid_domain_ids(staged));
    return id;
}

TEST_F(TurbidResidentDomains, DeviceCopiesFollowTheRegistry) {
    optix::TurbidResidency r;
    test::CubeDomain a{24, 3}, b{16, 9};
    // Key 2 sets b apart from a, and the erase further down names b by it.
    b.view.domain_key = 2;
    const std::uint64_t id_a = add(r, a);
    const std::uint64_t id_b = add(r, b);
    ASSERT_EQ(r.domains.size(), 2u);
    for (std::uint64_t id : {id_a, id_b}) {
        const TurbidSamplePool& pool = find_turbid_domain(r.registry, id).sample_pool;
        const optix::ResidentDomainBuffers& e = r.domains.at(id);
        const std::vector<TurbidLeafAreaSample> samples = download<TurbidLeafAreaSample>(e.samples);
        ASSERT_EQ(samples.size(), pool.samples.size());
        // Compares raw bytes instead of fields, so the upload has to be a plain copy of the host
        // array.
        EXPECT_EQ(std::memcmp(samples.data(), pool.samples.data(), samples.size() * sizeof(TurbidLeafAreaSample)), 0);
        EXPECT_EQ(download<std::uint64_t>(e.owner_offsets), pool.owner_offsets);
    }
    // The second commit left the first domain's buffers where they were.
    const void* kept = r.domains.at(id_a).samples.get();
    // Each entry carries the generation in which its buffers were made. Domain a came with the
    // first commit and still reads 1 after the second; a rebuild of its buffers would have moved
    // it on.
    EXPECT_EQ(r.domains.at(id_a).buffer_generation_id, 1u);
    EXPECT_EQ(r.domains.at(id_b).buffer_generation_id, 2u);
    // Two domains with two buffers each, samples and owner offsets, make 4. Uploading a again in
    // the second commit would have made it 6.
    EXPECT_EQ(r.counters.allocation_count, 4u);
    EXPECT_EQ(r.counters.commit_count, 2u);

    // Dropping a domain frees its two buffers.
    TurbidDomainRegistry staged = r.registry;
    // The removal takes two steps on the staged copy, by key here and by id in domain_index below.
    // The resident table drops b's buffers only when the copy is committed.
    ASSERT_TRUE(erase_turbid_domain(staged, b.view.domain_key));
    staged.domain_index.erase(id_b);
    optix::commit_turbid_domains(r, staged, turbid_domain_ids(staged));
    EXPECT_EQ(r.domains.size(), 1u);
    EXPECT_EQ(r.domains.at(id_a).samples.get(), kept);
    // The two are b's samples and owner offsets. The two allocations still live below are a's, at
    // the address they had before.
    EXPECT_EQ(r.counters.free_count, 2u);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 2u);
}

TEST_F(TurbidResidentDomains, RefusedCommitsChangeNothing) {
    optix::TurbidResidency r;
    test::CubeDomain a{8, 3};
    const std::uint64_t id = add(r, a);
    const void* kept = r.domains.at(id).samples.get();
    TurbidDomainRegistry staged = r.registry;
    // The id itself is valid; the commit is refused because the list names it twice.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { optix::commit_turbid_domains(r, staged, {id, id}); }),
              "duplicate TurbidDomain in atomic commit");
    // Only one domain was ever built, so id + 77 is an id that the staged registry does not hold.
    // The same staged copy serves both attempts.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { optix::commit_turbid_domains(r, staged, {id + 77}); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    // After both refusals everything still reads as the single successful commit left it: one
    // domain at the same address, one commit counted, two live buffers.
    EXPECT_EQ(r.domains.size(), 1u);
    EXPECT_EQ(r.domains.at(id).samples.get(), kept);
    EXPECT_EQ(r.counters.commit_count, 1u);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 2u);
}

}  // namespace

namespace {

// A resident domain with a host state, and staged copies of the state
// registry holding a device-computed successor of that state.
struct DeviceStateFixture {
    // The order of these members matters. They are initialised as declared, and domain_id calls
    // add on r and request, so both must already exist by then; the constructor body in turn looks
    // the domain up by domain_id.
    optix::TurbidResidency r;
    test::CubeDomain request{8, 3};
    std::uint64_t domain_id = add(r, request);
    // Names the host state as first committed. Its state_id stays good for lookups through later
    // commits, but its revision goes stale as soon as a successor is installed.
    TurbidStateToken host_token;

    DeviceStateFixture() {
        const TurbidDomain& domain = find_turbid_domain(r.registry, domain_id);
        TurbidStateValues v;
        // Every per-sample array of the state, p_sun, each field and both convergence lists, has
        // to be as long as the domain's sample pool.
        const std::size_t n = domain.sample_pool.samples.size();
        v.p_sun.assign(n, 0.5f);
        for (auto* side : {&v.sunlit, &v.shaded}) {
            for (auto& f : side->fields) f.assign(n, 1.0f);
            side->converged.assign(n, 1);
        }
        // The same staging pattern as for domains: the token comes from building into the copy,
        // and the state gets its device buffers only with the commit.
        TurbidStateRegistry staged = r.states;
        host_token = build_turbid_state(staged, domain, std::move(v));
        optix::commit_turbid_states(r, staged);
    }

    // The state as a stage would leave it: device-held, next revision.
    TurbidStateRegistry successor(TurbidStage stage, TurbidStateToken& token) const {
        // Only the copy is edited, so the scene stays as it was until a transaction commits the
        // result. Each call starts from what is committed now: after a radiation commit the next
        // successor is one revision past the radiation state, two past the host state. The
        // state_id is kept, so a successor replaces its predecessor's table entry instead of
        // adding one.
        TurbidStateRegistry staged = r.states;
        TurbidState& s = staged.states.at(host_token.state_id);
        s.device_authoritative = 1;
        s.token.stage = static_cast<std::uint8_t>(stage);
        s.token.state_revision += 1;
        // Copied after stage and revision are set, because the transactions are given the token
        // along with the staged registry that holds it.
        token = s.token;
        return staged;
    }
    std::size_t n() const { return find_turbid_domain(r.registry, domain_id).sample_pool.samples.size(); }
};

// The tests write nothing into these buffers; they follow addresses, counts and ownership.
DeviceBuffer device(std::size_t bytes) { return DeviceBuffer::allocate(bytes, "test"); }

}  // namespace

TEST_F(TurbidResidentDomains, TransactionsInstallDeviceStatesAndCarryTheSpectra) {
    DeviceStateFixture f;
    const std::size_t n = f.n();
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 4u);  // domain 2, state 2

    TurbidStateToken token;
    TurbidStateRegistry staged = f.successor(TurbidStage::radiation, token);
    // Sizes per sample: 128 bytes are the 32 floats of the state image, 4 bytes one convergence
    // word, and 12 bytes three floats per band, here for 2 bands.
    DeviceBuffer values = device(128 * n), flags = device(4 * n), direct = device(12 * n * 2), diffuse = device(12 * n * 2);
    // Noted before the commit, since the transaction empties the caller's buffer objects and the
    // address could not be read from them afterwards.
    const void* direct_address = direct.get();
    optix::commit_radiation_transaction(f.r, staged, token, {values, flags}, direct, diffuse, 2);
    EXPECT_FALSE(values || flags || direct || diffuse);  // taken
    const optix::ResidentStateBuffers& e = f.r.state_buffers.at(token.state_id);
    EXPECT_EQ(e.band_count, 2);
    EXPECT_EQ(e.state_revision, token.state_revision);
    // The host commit made the first set of buffers for this state, and this transaction the
    // second.
    EXPECT_EQ(e.buffer_generation_id, 2u);
    EXPECT_EQ(f.r.states.states.at(token.state_id).token.stage, 1);
    // The host state's two buffers went; four came.
    EXPECT_EQ(f.r.state_counters.free_count, 2u);
    EXPECT_EQ(f.r.state_counters.allocation_count, 2u + 4u);
    // The host commit in the fixture counted no device reduction; the radiation transaction counts
    // one.
    EXPECT_EQ(f.r.state_counters.device_reduction_count, 1u);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 2u + 4u);

    // Physiology takes two buffers and keeps the spectra.
    staged = f.successor(TurbidStage::energy_balance, token);
    DeviceBuffer values2 = device(128 * n), flags2 = device(4 * n);
    optix::commit_physiology_transaction(f.r, staged, token, {values2, flags2});
    const optix::ResidentStateBuffers& p = f.r.state_buffers.at(token.state_id);
    // The same address as before means the spectrum buffer was handed on to the new entry and not
    // copied.
    EXPECT_EQ(p.direct_spectrum.get(), direct_address);
    EXPECT_EQ(p.band_count, 2);
    // The 2 freed earlier plus the radiation state's values and flags make 4. Allocations go 2 + 4
    // + 2 = 8, so 4 state buffers remain: the new pair and the two kept spectra.
    EXPECT_EQ(f.r.state_counters.free_count, 4u);
    EXPECT_EQ(f.r.state_counters.allocation_count, 8u);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 2u + 4u);
}

TEST_F(TurbidResidentDomains, AFailedTransactionLeavesItsBuffersWithTheCaller) {
    DeviceStateFixture f;
    const std::size_t n = f.n();
    const TurbidStateCounters before = f.r.state_counters;
    const void* host_values = f.r.state_buffers.at(f.host_token.state_id).values.get();
    TurbidStateToken token;
    DeviceBuffer values = device(128 * n), flags = device(4 * n), direct = device(24), diffuse = device(24);

    TurbidStateRegistry staged = f.successor(TurbidStage::radiation, token);
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // Everything but the band count of 0 is as in the attempts below.
                  optix::commit_radiation_transaction(f.r, staged, token, {values, flags}, direct, diffuse, 0);
              }),
              "invalid staged OptiX device radiation state");
    staged = f.successor(TurbidStage::radiation, token);
    // The successor is staged as a radiation state, and the physiology commit does not accept it.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { optix::commit_physiology_transaction(f.r, staged, token, {values, flags}); }),
              "invalid staged device physiology/energy-balance state");
    // Each label arms a failure at another point of the commit. All passes offer the same four
    // buffers, so an attempt that kept one would leave the next with an empty buffer.
    for (const char* label : {"derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"}) {
        // A fresh copy for each attempt, so nothing an earlier one did to its staged registry
        // carries over.
        staged = f.successor(TurbidStage::radiation, token);
        // An armed failure fires once: the test never clears the last label, yet the attempt after
        // the loop succeeds.
        f.r.armed_failure = label;
        EXPECT_EQ(message_of<std::runtime_error>([&] {
                      optix::commit_radiation_transaction(f.r, staged, token, {values, flags}, direct, diffuse, 1);
                  }),
                  std::string("Injected OptiX Turbid commit failure: ") + label);
    }
    EXPECT_TRUE(values && flags && direct && diffuse);
    // The host state is still the resident one, at its old address and at stage 0, after six
    // refused attempts.
    EXPECT_EQ(f.r.state_buffers.at(f.host_token.state_id).values.get(), host_values);
    EXPECT_EQ(f.r.states.states.at(f.host_token.state_id).token.stage, 0);
    EXPECT_EQ(f.r.state_counters.commit_count, before.commit_count);
    EXPECT_EQ(f.r.state_counters.free_count, before.free_count);
    // The next attempt goes through.
    staged = f.successor(TurbidStage::radiation, token);
    optix::commit_radiation_transaction(f.r, staged, token, {values, flags}, direct, diffuse, 1);
    EXPECT_EQ(f.r.state_buffers.at(token.state_id).band_count, 1);
}

// The read side the device stages use: views that point at the table's
// buffers with the registry's counts, and lookups that refuse what the
// registry or the table does not hold.
TEST_F(TurbidResidentDomains, ViewsReadTheResidentTables) {
    DeviceStateFixture f;
    const TurbidSamplePool& pool = find_turbid_domain(f.r.registry, f.domain_id).sample_pool;
    const optix::ResidentDomainView d = optix::resident_turbid_domain_buffers(f.r, f.domain_id);
    // The view points into buffers that this table entry owns, so neither d nor de may be used
    // once the entry is erased below. The same holds for s and se when the radiation commit
    // replaces the state's buffers.
    const optix::ResidentDomainBuffers& de = f.r.domains.at(f.domain_id);
    ASSERT_NE(d.samples, nullptr);
    ASSERT_NE(d.owner_offsets, nullptr);
    EXPECT_EQ(static_cast<const void*>(d.samples), de.samples.get());
    EXPECT_EQ(static_cast<const void*>(d.owner_offsets), de.owner_offsets.get());
    EXPECT_EQ(d.sample_count, static_cast<std::int32_t>(pool.samples.size()));
    EXPECT_EQ(d.owner_count, static_cast<std::int32_t>(pool.owners.size()));
    // The counts size the buffers they come with.
    EXPECT_EQ(de.samples.bytes(), d.sample_count * sizeof(TurbidLeafAreaSample));
    // There is one offset more than there are owners, because owner k covers the samples from
    // offset k up to offset k + 1. The last offset therefore equals the sample count.
    EXPECT_EQ(de.owner_offsets.bytes(), (d.owner_count + 1) * sizeof(std::uint64_t));
    EXPECT_EQ(download<std::uint64_t>(de.owner_offsets).back(), static_cast<std::uint64_t>(d.sample_count));

    // A host-committed state: its two buffers, no spectra.
    const optix::ResidentStateView s = optix::resident_turbid_state_buffers(f.r, f.host_token);
    const optix::ResidentStateBuffers& se = f.r.state_buffers.at(f.host_token.state_id);
    ASSERT_NE(s.values, nullptr);
    EXPECT_EQ(static_cast<const void*>(s.values), se.values.get());
    EXPECT_EQ(static_cast<const void*>(s.convergence), se.convergence.get());
    EXPECT_EQ(s.direct_spectrum, nullptr);
    EXPECT_EQ(s.diffuse_spectrum, nullptr);
    EXPECT_EQ(s.band_count, 0);

    // A radiation state carries its spectra into the view.
    TurbidStateToken token;
    TurbidStateRegistry staged = f.successor(TurbidStage::radiation, token);
    const std::size_t n = f.n();
    // Three bands this time, so each spectrum takes 12 * n * 3 bytes.
    DeviceBuffer values = device(128 * n), flags = device(4 * n), direct = device(12 * n * 3),
                 diffuse = device(12 * n * 3);
    const void* direct_address = direct.get();
    const void* diffuse_address = diffuse.get();
    optix::commit_radiation_transaction(f.r, staged, token, {values, flags}, direct, diffuse, 3);
    const optix::ResidentStateView r = optix::resident_turbid_state_buffers(f.r, token);
    EXPECT_EQ(static_cast<const void*>(r.direct_spectrum), direct_address);
    EXPECT_EQ(static_cast<const void*>(r.diffuse_spectrum), diffuse_address);
    EXPECT_EQ(r.band_count, 3);

    // Taken after the last commit, so the comparison at the end covers just the reads and the
    // refusals between.
    const TurbidStateCounters counters = f.r.state_counters;
    // The old token is stale now; unknown ids are refused by the registries.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { optix::resident_turbid_state_buffers(f.r, f.host_token); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { optix::resident_turbid_domain_buffers(f.r, f.domain_id + 77); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    // Registered but without device buffers.
    f.r.domains.erase(f.domain_id);
    const std::string no_domain = "Resident OptiX TurbidDomain has no device buffers. No fallback was performed.";
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::resident_turbid_domain_buffers(f.r, f.domain_id); }),
              no_domain);
    // The state's buffers are still there, so the reduction complains about the domain.
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::reduce_resident_turbid_state(f.r, token, {0}); }),
              no_domain);
    f.r.state_buffers.erase(token.state_id);
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::resident_turbid_state_buffers(f.r, token); }),
              "Resident TurbidState has no device buffers. No fallback was performed.");
    // Now both entries are gone and the message names the state, so the state's buffers are looked
    // up before the domain's.
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::reduce_resident_turbid_state(f.r, token, {0}); }),
              "Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::download_turbid_state_samples(f.r, token, {0}, {0}); }),
              "Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    // Reads change no counter.
    EXPECT_EQ(f.r.state_counters.commit_count, counters.commit_count);
    // The reductions refused above must not be counted as performed.
    EXPECT_EQ(f.r.state_counters.device_reduction_count, counters.device_reduction_count);
}
