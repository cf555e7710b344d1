// The resident domain table of a CUDA scene: device copies that hold the
// pool's bytes, unchanged domains that keep their buffers, dropped and
// replaced buffers freed and counted, and refused commits that change
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "backends/optix/platform/device_runtime.h"
#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/turbid_residency.h"
#include "core/turbid/domain_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
namespace platform = optix::platform;
using optix::DeviceBuffer;
using vorn::test::message_of;

struct TurbidResidentDomains : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

template <class T>
std::vector<T> download(const DeviceBuffer& b) {
    std::vector<T> host(b.bytes() / sizeof(T));
    platform::copy_device_to_host(host.data(), b.get(), b.bytes(), "test download");
    return host;
}

std::uint64_t add(optix::TurbidResidency& r, const test::CubeDomain& request) {
    TurbidDomainRegistry staged = r.registry;
    const std::uint64_t id = build_turbid_domain(staged, request.view, &sample).domain_id;
    optix::commit_turbid_domains(r, staged, turbid_domain_ids(staged));
    return id;
}

TEST_F(TurbidResidentDomains, DeviceCopiesFollowTheRegistry) {
    optix::TurbidResidency r;
    test::CubeDomain a{24, 3}, b{16, 9};
    b.view.domain_key = 2;
    const std::uint64_t id_a = add(r, a);
    const std::uint64_t id_b = add(r, b);
    ASSERT_EQ(r.domains.size(), 2u);
    for (std::uint64_t id : {id_a, id_b}) {
        const TurbidSamplePool& pool = find_turbid_domain(r.registry, id).sample_pool;
        const optix::ResidentDomainBuffers& e = r.domains.at(id);
        const std::vector<TurbidLeafAreaSample> samples = download<TurbidLeafAreaSample>(e.samples);
        ASSERT_EQ(samples.size(), pool.samples.size());
        EXPECT_EQ(std::memcmp(samples.data(), pool.samples.data(), samples.size() * sizeof(TurbidLeafAreaSample)), 0);
        EXPECT_EQ(download<std::uint64_t>(e.owner_offsets), pool.owner_offsets);
    }
    // The second commit left the first domain's buffers where they were.
    const void* kept = r.domains.at(id_a).samples.get();
    EXPECT_EQ(r.domains.at(id_a).buffer_generation_id, 1u);
    EXPECT_EQ(r.domains.at(id_b).buffer_generation_id, 2u);
    EXPECT_EQ(r.counters.allocation_count, 4u);
    EXPECT_EQ(r.counters.commit_count, 2u);

    // Dropping a domain frees its two buffers.
    TurbidDomainRegistry staged = r.registry;
    ASSERT_TRUE(erase_turbid_domain(staged, b.view.domain_key));
    staged.domain_index.erase(id_b);
    optix::commit_turbid_domains(r, staged, turbid_domain_ids(staged));
    EXPECT_EQ(r.domains.size(), 1u);
    EXPECT_EQ(r.domains.at(id_a).samples.get(), kept);
    EXPECT_EQ(r.counters.free_count, 2u);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 2u);
}

TEST_F(TurbidResidentDomains, RefusedCommitsChangeNothing) {
    optix::TurbidResidency r;
    test::CubeDomain a{8, 3};
    const std::uint64_t id = add(r, a);
    const void* kept = r.domains.at(id).samples.get();
    TurbidDomainRegistry staged = r.registry;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { optix::commit_turbid_domains(r, staged, {id, id}); }),
              "duplicate TurbidDomain in atomic commit");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { optix::commit_turbid_domains(r, staged, {id + 77}); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    EXPECT_EQ(r.domains.size(), 1u);
    EXPECT_EQ(r.domains.at(id).samples.get(), kept);
    EXPECT_EQ(r.counters.commit_count, 1u);
    EXPECT_EQ(platform::emulated_platform_state().live_allocations, 2u);
}

}  // namespace
