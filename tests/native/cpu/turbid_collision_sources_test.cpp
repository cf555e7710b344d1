// The field sources a CPU backward run reads at leaf collisions: the cell
// and bin a collision reaches by walking down the octree agree with the
// field lookup's search over all cells, a bin empty up to the root takes the
// root's populated bin nearest to the normal, and every way a source cannot
// be read comes back as its code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "backends/cpu/turbid_collision_sources.h"
#include "core/physics/turbid_field_octree.h"
#include "core/turbid/domain_build.h"
#include "core/turbid/field_build.h"
#include "core/turbid/field_lookup.h"
#include "core/turbid/field_source.h"
#include "core/turbid/relation_coverage.h"
#include "core/turbid/state_build.h"
#include "tests/native/test_support.h"
#include "tests/native/turbid_domain_fixtures.h"

namespace {

using namespace vorn;
using transport::TurbidCollisionSlot;

constexpr std::uint8_t kThermal = static_cast<std::uint8_t>(TurbidFieldSourceKind::thermal);

// A resident thermal field over one cube domain whose relation part is
// scene instance 0.
struct Resident {
    test::CubeDomain request{2000, 3};
    embree::TurbidResidency r;
    std::uint64_t field_id = 0;

    Resident() {
        request.view.sampling.max_samples_per_leaf_cell = 12;
        const std::uint64_t domain_id =
            build_turbid_domain(r.registry, request.view, &test::sample_with_candidate_arithmetic).domain_id;
        synthesize_turbid_relations(r.registry);
        const TurbidDomain& domain = find_turbid_domain(r.registry, domain_id);
        const std::size_t n = domain.sample_pool.samples.size();
        TurbidStateValues v;
        v.stage = static_cast<std::uint8_t>(TurbidStage::energy_balance);
        v.p_sun.assign(n, 0.5f);
        for (auto* side : {&v.sunlit, &v.shaded}) {
            for (auto& field : side->fields) field.assign(n, 300.0f);
            side->converged.assign(n, 1);
        }
        const TurbidStateToken token = build_turbid_state(r.states, domain, std::move(v));
        const std::uint8_t t = static_cast<std::uint8_t>(TurbidStateField::temperature);
        field_id = build_turbid_field(r.fields, r.registry, r.states, token, {t, t, t}, std::uint64_t{1} << 40)
                       .field_id;
        attach_turbid_thermal_source(r.fields, field_id, r.registry, r.states, {9000, 11000}, {1.0f});
    }
    TurbidField& field() { return r.fields.fields.at(field_id); }
};

physics::Vec3 vec(const float v[3]) { return {v[0], v[1], v[2]}; }

TEST(TurbidCollisionSources, TheWalkDownTheOctreeFindsTheLookupsCellAndBin) {
    Resident res;
    // No leaf within 22.5 degrees of upright anywhere: such normals take the
    // nearest bin of the next zenith row.
    for (TurbidFieldCell& cell : res.field().cells) {
        for (int b = 0; b < 8; ++b) cell.bins[b] = {};
    }
    const TurbidField& field = res.field();
    ASSERT_GT(field.cells.size(), 50u);
    const embree::TurbidCollisionStore store(res.r, 2, kThermal);
    const transport::TurbidCollisionSources view = store.view();
    // Instance 1 has no relation part: no field serves it.
    EXPECT_EQ(transport::turbid_collision_slot(view, 1, {0.5f, 0.5f, 0.5f}, {0, 0, 1}, 2).field, nullptr);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), n(-1.0f, 1.0f);
    int fallbacks = 0, nearest = 0;
    for (int i = 0; i < 4000; ++i) {
        const float p[3] = {u(rng), u(rng), u(rng)};
        float normal[3] = {n(rng), n(rng), n(rng)};
        if (i % 7 == 0) normal[2] = 0.0f;  // horizontal leaves have bins of their own
        const TurbidCollisionSlot s = transport::turbid_collision_slot(view, 0, vec(p), vec(normal), 2);
        ASSERT_NE(s.field, nullptr);
        ASSERT_EQ(s.error, transport::kTurbidSourceOk);
        const TurbidFieldCellMatch m = match_turbid_field_cell(field, 0, p, normal);
        if (m.answering >= 0) {
            EXPECT_EQ(s.slot, m.answering * 32 + m.bin) << i;
            fallbacks += m.answering != static_cast<std::int64_t>(m.matched) ? 1 : 0;
            continue;
        }
        // Nothing above holds the bin: the root's populated bin nearest to the normal.
        ++nearest;
        const double z = normal[2] < 0 ? -1.0 : 1.0;
        const double len = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
        int best = -1;
        double best_cosine = 0;
        for (int b = 0; b < 32; ++b) {
            if (!(field.cells[0].bins[b].weight > 0)) continue;
            const physics::Vec3d c = physics::turbid_orientation_bin_centre(b);
            const double cosine = z * (normal[0] * c.x + normal[1] * c.y + normal[2] * c.z) / len;
            if (best < 0 || cosine > best_cosine) best = b, best_cosine = cosine;
        }
        EXPECT_EQ(s.slot, best) << i;
    }
    EXPECT_GT(fallbacks, 0);
    EXPECT_GT(nearest, 0);

    // The spectrum of a slot, front and back; band 1 is 11000 nm.
    const TurbidCollisionSlot s = transport::turbid_collision_slot(view, 0, {0.5f, 0.5f, 0.5f}, {0.2f, 0.1f, 0.9f}, 2);
    float value = 0;
    std::uint32_t error = 0;
    ASSERT_TRUE(transport::turbid_collision_spectrum(s, true, 1, value, error));
    EXPECT_EQ(value, field.spectral_source_back[static_cast<std::size_t>(s.slot) * 2 + 1]);
    EXPECT_GT(value, 0.0f);
}

TEST(TurbidCollisionSources, EveryUnreadableSourceHasItsCode) {
    Resident res;
    const auto slot = [&res](int bands) {
        const embree::TurbidCollisionStore store(res.r, 1, kThermal);
        return transport::turbid_collision_slot(store.view(), 0, {0.5f, 0.5f, 0.5f}, {0, 0.3f, 0.9f}, bands);
    };
    EXPECT_EQ(slot(3).error, transport::kTurbidSourceIncompatible);
    {
        const embree::TurbidCollisionStore store(res.r, 1, kThermal);
        EXPECT_EQ(transport::turbid_collision_slot(store.view(), 0, {0.5f, 0.5f, 0.5f}, {0, 0, 0}, 2).error,
                  transport::kTurbidSourceZeroNormal);
    }
    // A fluorescence run finds no thermal field.
    {
        const embree::TurbidCollisionStore store(res.r, 1, static_cast<std::uint8_t>(TurbidFieldSourceKind::sif));
        EXPECT_EQ(transport::turbid_collision_slot(store.view(), 0, {0.5f, 0.5f, 0.5f}, {0, 0, 1}, 2).field, nullptr);
    }
    // A non-finite spectrum value.
    {
        TurbidCollisionSlot s = slot(2);
        ASSERT_EQ(s.error, transport::kTurbidSourceOk);
        res.field().spectral_source_front[static_cast<std::size_t>(s.slot) * 2] = NAN;
        float value = 0;
        std::uint32_t error = 0;
        const embree::TurbidCollisionStore store(res.r, 1, kThermal);
        s = transport::turbid_collision_slot(store.view(), 0, {0.5f, 0.5f, 0.5f}, {0, 0.3f, 0.9f}, 2);
        EXPECT_FALSE(transport::turbid_collision_spectrum(s, false, 0, value, error));
        EXPECT_EQ(error, transport::kTurbidSourceUnavailable);
    }
    // A field whose source a device was to assemble has no host spectrum.
    res.field().spectral_source_front.clear();
    {
        const embree::TurbidCollisionStore store(res.r, 1, kThermal);
        const TurbidCollisionSlot s =
            transport::turbid_collision_slot(store.view(), 0, {0.5f, 0.5f, 0.5f}, {0, 0.3f, 0.9f}, 2);
        float value = 0;
        std::uint32_t error = 0;
        EXPECT_FALSE(transport::turbid_collision_spectrum(s, false, 0, value, error));
        EXPECT_EQ(error, transport::kTurbidSourceUnavailable);
    }
    // An owner without leaves in any bin.
    for (TurbidFieldCell& cell : res.field().cells) cell.bins = {};
    EXPECT_EQ(slot(2).error, transport::kTurbidSourceNoOrientation);
    // The part's scene owner does not own a field owner.
    res.field().owners[0].model_id += 1;
    EXPECT_EQ(slot(2).error, transport::kTurbidSourceNoFieldOwner);
    EXPECT_EQ(test::message_of<std::invalid_argument>(
                  [] { embree::raise_turbid_collision_source_error(transport::kTurbidSourceNoFieldOwner); }),
              "Turbid spectral collision owner has no resident field owner");
    EXPECT_EQ(test::message_of<std::runtime_error>(
                  [] { embree::raise_turbid_collision_source_error(transport::kTurbidSourceUnavailable); }),
              "Turbid resident spectral source is unavailable");
}

}  // namespace
