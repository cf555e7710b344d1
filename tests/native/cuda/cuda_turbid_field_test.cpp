// Resident Turbid fields of a CUDA scene: the integrated-source diagnostic
// reads the device bins of each owner's root and refuses a root index that
// lies past the resident cells, whatever the owner offset table says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/optix/platform/emulation.h"
#include "backends/optix/scene/turbid_field_residency.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/field_build.h"
#include "core/turbid/relation_coverage.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
namespace platform = optix::platform;
using vorn::test::message_of;

struct TurbidResidentFields : ::testing::Test {
    void SetUp() override { platform::reset_emulated_platform(); }
    void TearDown() override { platform::reset_emulated_platform(); }
};

TurbidSamplePool sample(const TurbidDomainView& view) { return test::sample_with_candidate_arithmetic(view); }

// One cube domain, a state of varied values and its field, all resident.
struct ResidentCanopy {
    optix::TurbidResidency r;
    test::CubeDomain request{256, 3};
    TurbidFieldToken field;

    ResidentCanopy() {
        request.view.sampling.max_samples_per_leaf_cell = 16;
        TurbidDomainRegistry domains = r.registry;
        const std::uint64_t domain_id = build_turbid_domain(domains, request.view, &sample).domain_id;
        synthesize_turbid_relations(domains);
        optix::commit_turbid_domains(r, domains, turbid_domain_ids(domains));
        const TurbidDomain& domain = find_turbid_domain(r.registry, domain_id);
        TurbidStateRegistry states = r.states;
        const TurbidStateToken state =
            build_turbid_state(states, domain, test::varied_turbid_state_values(domain.sample_pool.samples.size()));
        optix::commit_turbid_states(r, states);
        TurbidFieldRegistry fields = r.fields;
        field = build_turbid_field(fields, r.registry, r.states, state, {}, std::uint64_t{1} << 40);
        optix::commit_turbid_field(r, fields, 0);
    }
};

TEST_F(TurbidResidentFields, TheIntegratedSourceReadsOnlyRootsWithinTheCells) {
    ResidentCanopy c;
    const TurbidField& host = c.r.fields.fields.at(c.field.field_id);
    ASSERT_GT(host.integrated_source, 0.0);
    EXPECT_NEAR(optix::download_turbid_field_integrated_source(c.r, c.field), host.integrated_source,
                1e-5 * host.integrated_source);

    const std::uint64_t cells = host.cells.size();
    EXPECT_EQ(optix::turbid_field_root_cells(host, cells), std::vector<std::uint64_t>{0});
    // A root index that the offset table holds but the cells do not: refused
    // before any copy (one past the cells would read 1024 bytes beyond the
    // bin buffer).
    TurbidField& stored = c.r.fields.fields.at(c.field.field_id);
    stored.owner_cell_offsets[0] = cells;
    EXPECT_EQ(message_of<std::out_of_range>([&] { optix::download_turbid_field_integrated_source(c.r, c.field); }),
              "Turbid field root cell lies outside its cells");
    // A table shorter than the owners is refused too.
    stored.owner_cell_offsets.clear();
    EXPECT_THROW(optix::turbid_field_root_cells(stored, cells), std::out_of_range);
}

TEST_F(TurbidResidentFields, MissingDeviceDataIsRefusedWithoutFallback) {
    ResidentCanopy c;
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::download_turbid_field_sources(c.r, c.field); }),
              "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");

    // A state whose device copies are gone cannot feed a new field.
    const TurbidStateToken state = c.r.fields.fields.at(c.field.field_id).token.state_token;
    TurbidFieldRegistry staged = c.r.fields;
    build_turbid_field(staged, c.r.registry, c.r.states, state, {}, (std::uint64_t{1} << 40) + 1);
    c.r.state_buffers.erase(state.state_id);
    const TurbidFieldCounters before = c.r.field_counters;
    EXPECT_EQ(message_of<std::runtime_error>([&] { optix::commit_turbid_field(c.r, staged, 0); }),
              "TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
    EXPECT_EQ(c.r.field_counters.allocation_count, before.allocation_count);
    EXPECT_EQ(c.r.fields.fields.at(c.field.field_id).token.field_revision, c.field.field_revision);
    EXPECT_EQ(c.r.field_buffers.at(c.field.field_id).field_revision, c.field.field_revision);
}

}  // namespace
